// Scratch files of exports that a killed run left behind: the Word stage's files in the private
// temporary folder (named with the process that made them) and the hidden temporary files
// beside an export's targets.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>

// How long after the start the sweep of the private temporary folder waits: the first page first.
constexpr int EXPORT_SCRATCH_SWEEP_DELAY_MS = 3000;

// What names the owner in a Word scratch name: ".p{pid}".
QString export_scratch_owner_tag();

// Of the names in the private temporary folder, the export scratch whose owner is no running
// OLVEN (`holder_alive` false); a name of the Word stage without an owner is from a run that
// ended long ago.
QStringList stale_export_scratch_names(const QStringList& names, const std::function<bool(long long pid)>& holder_alive);
// Removes them from `folder`; the number removed. Runs on a worker thread.
int remove_stale_export_scratch(const QString& folder, const std::function<bool(long long pid)>& holder_alive);

// The hidden temporary files beside targets whose names match `target_name` (a whole-name
// pattern), as the atomic writer and the speech engine name them: ".{target}.{random}.tmp",
// nested once.
QRegularExpression export_scratch_beside_pattern(const QString& target_name_pattern);
// Removes those in `folder`; the number removed. Only for targets of the export now starting:
// no other export of this program writes them at the same time.
int remove_own_scratch_beside(const QString& folder, const QString& target_name_pattern);
