// Settings files: the installed one (the file the project ships, copied to
// its fixed path by the isolation runner), and the forms the loader must
// also take or refuse: no comments, CRLF line ends, upper-case digits, one
// name missing, one name twice, no final line end.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "security/sec_key_settings.h"

namespace {

fpfuzz::Bytes Text(const std::string& s) { return fpfuzz::Bytes(s.begin(), s.end()); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Join(const std::vector<std::string>& lines, const std::string& end) {
    std::string out;
    for (const std::string& l : lines) out += l + end;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    const fpfuzz::Bytes file = fpfuzz::ReadFile(SEC_KEY_SETTINGS_PATH);
    const std::string installed(file.begin(), file.end());
    if (installed.empty()) fpfuzz::Die("no installed settings at", SEC_KEY_SETTINGS_PATH);

    std::vector<std::string> settings;  // the "name = value" lines only
    for (const std::string& l : Lines(installed)) {
        if (!l.empty() && l[0] != '#') settings.push_back(l);
    }
    fpfuzz::WriteSeed(dir, "installed", Text(installed));
    fpfuzz::WriteSeed(dir, "bare", Text(Join(settings, "\n")));
    fpfuzz::WriteSeed(dir, "crlf", Text(Join(settings, " # note\r\n")));
    std::string upper = Join(settings, "\n");
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    fpfuzz::WriteSeed(dir, "upper", Text(upper));
    std::vector<std::string> missing(settings.begin() + 1, settings.end());
    fpfuzz::WriteSeed(dir, "missing", Text(Join(missing, "\n")));
    std::vector<std::string> twice = settings;
    twice.push_back(settings.front());
    fpfuzz::WriteSeed(dir, "twice", Text(Join(twice, "\n")));
    std::string unterminated = Join(settings, "\n");
    unterminated.pop_back();
    fpfuzz::WriteSeed(dir, "unterminated", Text(unterminated));
    return 0;
}
