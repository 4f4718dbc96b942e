// Test-side control of the scripted sensor library (fake_sensor_lib.cpp, whose
// header comment describes the scenario format) and a reader for the service
// log "/var/log/pellart/cvn_log.txt".
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fakesensor {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// One per process: the scenario and the call log live in a private temporary
// folder whose paths are put into the environment once, before any thread of
// the fake runs.
class FakeSensor {
public:
    static FakeSensor &Instance()
    {
        static FakeSensor sensor;
        return sensor;
    }

    // Replaces the scenario.
    void Script(const std::string &text) { WriteFile(scenario_, text); }
    // Appends one scenario line.
    void Add(const std::string &line) { WriteFile(scenario_, ReadFile(scenario_) + line + "\n"); }
    std::string Scenario() const { return ReadFile(scenario_); }

    void ClearCalls() { WriteFile(calls_, ""); }
    std::vector<std::string> Calls() const { return SplitLines(ReadFile(calls_)); }
    // Calls whose line begins with prefix.
    int Count(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &line : Calls()) {
            n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
    bool Called(const std::string &line) const
    {
        for (const std::string &call : Calls()) {
            if (call == line) {
                return true;
            }
        }
        return false;
    }
    // Waits until a call line beginning with prefix has been logged n times.
    bool WaitFor(const std::string &prefix, int n = 1, int timeoutMs = 5000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (Count(prefix) >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    FakeSensor()
    {
        char pattern[] = "/tmp/fake-fppellart.XXXXXX";
        const char *dir = mkdtemp(pattern);
        dir_ = dir != nullptr ? dir : "/tmp";
        scenario_ = dir_ + "/scenario";
        calls_ = dir_ + "/calls";
        WriteFile(scenario_, "");
        WriteFile(calls_, "");
        setenv("FAKE_FPPELLART_SCENARIO", scenario_.c_str(), 1);
        setenv("FAKE_FPPELLART_CALLS", calls_.c_str(), 1);
    }
    ~FakeSensor()
    {
        unlink(scenario_.c_str());
        unlink(calls_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_;
    std::string scenario_;
    std::string calls_;
};

// Reader of the service log. Mark() remembers the current end; the queries
// look at what was written after it.
class ServiceLog {
public:
    static constexpr const char *kPath = "/var/log/pellart/cvn_log.txt";
    static constexpr const char *kConfig = "/var/log/pellart/wq_fp_config.ini";

    // Every level on; the configuration is what HalLogInit reads again at
    // each session open.
    static void WriteFullConfig() { WriteFile(kConfig, "LogStatus=ON\nLogLevel=4\nLogSize=20\n"); }

    void Mark()
    {
        struct stat st{};
        mark_ = stat(kPath, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    std::string Text() const
    {
        std::string all = ReadFile(kPath);
        return mark_ <= all.size() ? all.substr(mark_) : all;
    }

    struct Line {
        std::string level;
        std::string message;  // without its final newline
    };
    // The lines after the mark: level word and message. Each line starts
    // with its "[PID=" prefix, also when the message before it had no
    // newline of its own.
    std::vector<Line> Lines() const
    {
        std::vector<Line> out;
        const std::string text = Text();
        const std::string marker = "[PID=";
        size_t at = text.find(marker);
        while (at != std::string::npos) {
            size_t next = text.find(marker, at + marker.size());
            std::string entry = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next;
            for (const char *level : {"ERROR", "WARN", "INFO1", "INFO2"}) {
                size_t key = entry.find(std::string("]") + level + " ");
                if (key == std::string::npos) {
                    continue;
                }
                size_t body = entry.find("): ", key);
                if (body != std::string::npos) {
                    std::string message = entry.substr(body + 3);
                    if (!message.empty() && message.back() == '\n') {
                        message.pop_back();
                    }
                    out.push_back({level, message});
                }
                break;
            }
        }
        return out;
    }
    // Index of the first line with that level and message (its final
    // newline left out) at or after the line index from, or -1.
    int IndexOf(const std::string &level, std::string text, int from = 0) const
    {
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::vector<Line> lines = Lines();
        for (int i = from; i < static_cast<int>(lines.size()); ++i) {
            if (lines[i].level == level && lines[i].message == text) {
                return i;
            }
        }
        return -1;
    }
    int Count(const std::string &level, std::string text) const
    {
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        int n = 0;
        for (const Line &line : Lines()) {
            n += line.level == level && line.message == text ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string &level, const std::string &text) const { return Count(level, text) > 0; }

private:
    size_t mark_ = 0;
};

}  // namespace fakesensor
