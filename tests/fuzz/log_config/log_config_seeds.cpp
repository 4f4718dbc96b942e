// Configuration files as an administrator writes them. Nothing in the
// product writes this file, so the seeds are the forms the reader accepts:
// each setting, comments, Windows line ends, values out of range, a line
// longer than the reader's line buffer.
#include <string>

#include "fuzz_support.h"

namespace {

fpfuzz::Bytes Text(const std::string& s) { return fpfuzz::Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    fpfuzz::WriteSeed(dir, "all", Text("LogStatus=ON\nLogLevel=4\nLogSize=20\n"));
    fpfuzz::WriteSeed(dir, "off", Text("[log]\n# quiet\nLogStatus=OFF\nLogLevel=1\nLogSize=1"));
    fpfuzz::WriteSeed(dir, "crlf", Text("LogStatus=ON\r\nLogLevel= 3\r\nLogSize=7MB\r\n"));
    fpfuzz::WriteSeed(dir, "out-of-range", Text("LogLevel=9\nLogSize=0\nLogSize=99999999999999999999\nLevel=2\n"));
    fpfuzz::WriteSeed(dir, "long-line", Text(std::string(1500, 'x') + "LogLevel=4\nLogStatus=" + std::string(1100, 'O')));
    return 0;
}
