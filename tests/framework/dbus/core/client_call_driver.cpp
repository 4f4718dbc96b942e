// Runs the framework's client calls named on the command line, in order, and
// prints one line per call: "<name> ret=<result> value=<out value>".
//   init | enroll | stop | save <pathLen> <accountLen>
// save sends strings of the given lengths ('p' and 'a' repeated).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_calls.h"

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *cmd = argv[i];
        int value = -7;  // untouched marker
        int ret = 0;
        if (std::strcmp(cmd, "init") == 0) {
            ret = CommonInitFingerprint(&value);
        } else if (std::strcmp(cmd, "enroll") == 0) {
            ret = CommonEnrollFingerprint(&value);
        } else if (std::strcmp(cmd, "stop") == 0) {
            ret = CommonStopFingerprint();
        } else if (std::strcmp(cmd, "save") == 0 && i + 2 < argc) {
            int pathLen = std::atoi(argv[++i]);
            int accountLen = std::atoi(argv[++i]);
            std::string path(static_cast<size_t>(pathLen), 'p');
            std::string account(static_cast<size_t>(accountLen), 'a');
            ret = CommonSaveFingerprint(path.c_str(), pathLen, account.c_str(), accountLen);
        } else {
            std::fprintf(stderr, "unknown command %s\n", cmd);
            return 2;
        }
        std::printf("%s ret=%d value=%d\n", cmd, ret, value);
        std::fflush(stdout);
    }
    return 0;
}
