// Test helper: routes the library's log into a real file in a private
// temporary folder and reads it back.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/wq_log.h"

class LogCapture {
public:
    explicit LogCapture(u32 level = LOG_LEVEL_DUMP) {
        char tmpl[] = "/tmp/fp-logcap.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/capture.log";
        handle_ = LogCreate("test", level, path_.c_str(), LOG_FLAG_FILE | LOG_FLAG_DIRECT);
        previous_ = LogSetGlobal(handle_);
    }
    ~LogCapture() {
        LogSetGlobal(previous_);
        LogDestroy(handle_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    // Removes what was logged so far.
    void Clear() const { truncate(path_.c_str(), 0); }

private:
    std::string dir_;
    std::string path_;
    LogHandle* handle_ = nullptr;
    LogHandle* previous_ = nullptr;
};

// The whole contents of a file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private temporary folder removed with its contents.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/fp-rt.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
