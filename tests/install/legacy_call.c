/* Calls a legacy function: compiles cleanly only with TAVRIK_DISABLE_DEPRECATE_WARNINGS defined;
 * without it the call warns (an error under -Werror). Compiled as C and as C++. */
#include <tavrik.h>

int legacy_call(CEngineHandle* h);
int legacy_call(CEngineHandle* h) {
    return (int)tavrik_scan_chunks_csv(h, 1, '"', ',');
}
