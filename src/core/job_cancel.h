// Whether the job running on this thread was cancelled, for long library calls that cannot
// see the job's token.
#pragma once

// True on a job's thread once the job is cancelled (superseded, the user's 取消, the end):
// a long library call stops early; the job's result is dropped anyway.
bool current_job_cancelled();
