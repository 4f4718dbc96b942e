// fingerprint_daemon entry point.
#include <cstdio>

int main()
{
    // The bus service is not part of this build yet.
    std::fprintf(stderr, "fingerprint_daemon: the D-Bus service is not built in this version\n");
    return 1;
}
