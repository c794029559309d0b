// Every print test process points CUPS at a private server socket before Qt first asks
// for printers: the machine's own printers never leak into a test, and a test that starts
// cupsd on that socket gets the only queues the process sees.
#pragma once

#include <QString>

// The private folder (short, since a socket path is limited); its cups.sock is CUPS_SERVER.
QString private_cups_dir();
QString private_cups_socket();
