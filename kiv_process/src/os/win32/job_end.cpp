// The wait for a terminated job's processes to have ended: TerminateJobObject
// only begins their end, and the job counts each until it has exited.
#include "win32_os.h"

namespace kiv::os {

BOOL waitForJobEnd(HANDLE job, DWORD milliseconds) {
    const DWORD start = GetTickCount();
    // Short pauses first: a terminated process is usually gone within one.
    for (DWORD pause = 0;; pause = pause == 0 ? 1 : pause < 8 ? pause * 2 : pause) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts;
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &counts, sizeof counts, nullptr))
            return FALSE;
        if (counts.ActiveProcesses == 0) return TRUE;
        if (GetTickCount() - start >= milliseconds) return FALSE;
        Sleep(pause);
    }
}

}  // namespace kiv::os
