// The fake HTTP server now lives in tests/support; this keeps older includes working.
#pragma once

#include "support/fake_http_server.h"
