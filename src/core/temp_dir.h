// The private temporary folder: <system temp>/olven-<uid>/, mode 0700, owned by the user.
#pragma once

#include <QByteArray>
#include <QString>

// The folder every cache, scratch and state file of the temporary folder lives in.
// Created on first use; thread-safe. When the usual folder exists but is not a 0700
// directory of ours (or is a link), a fresh private folder is made for this run.
QString olven_temp_dir();

// A path inside the private temporary folder.
QString olven_temp_path(const QString& name);

// The decision behind olven_temp_dir, for a given system temp folder. Returns the folder
// to use; sets *warning to the console line when the usual folder could not be used.
QString resolve_private_temp_dir(const QString& system_temp, QString* warning);

// Whether `path` is a directory (not a link) owned by the current user with mode 0700.
bool is_private_dir(const QString& path);

// <system temp>/olven-<uid>: the folder olven_temp_dir uses when it is private.
QString usual_private_temp_dir(const QString& system_temp);

// Whether another local user could have put files into the folder `path` (a link is
// followed): false for a folder owned by the current user that neither others nor a group
// other than the user's own can write to. A folder that does not exist yet is safe (we create
// it). Sets *why for the console when not safe.
bool folder_open_to_other_users(const QString& path, QString* why = nullptr);

// Opens (creating with mode 0600) a file for appending without following a symbolic link.
// Returns a file descriptor or -1.
int open_private_append(const QString& path);

// Writes a scratch file of the temporary folder: a fresh 0600 file beside `path`, renamed over
// it, so a symbolic link planted at `path` is replaced, never followed, and a reader never
// sees half a file.
bool write_private_temp_file(const QString& path, const QByteArray& data, QString* error = nullptr);
