// fingerprint_version: prints the framework version.
#include <cstdio>

int main()
{
    std::printf("cvn: %s\n", "1.1.62");
    return 0;
}
