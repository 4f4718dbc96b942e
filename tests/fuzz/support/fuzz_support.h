// What the fuzz targets and their seed generators share: the scratch folder
// of the isolation runner, whole-file writes, a reader of the fuzzer's
// bytes, findings and the seed files. Targets that give an input the
// CRC-32/MPEG-2 its format asks for (so that the fuzzer reaches what lies
// behind the check) use the simulated MCU's own (fw_model.h), written from
// its definition.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fpfuzz {

using Bytes = std::vector<uint8_t>;

// The empty tmpfs at /var/tmp/fp-fuzz that the isolation runner mounted for
// the target. Stops the process when it runs outside the runner, so that a
// target never writes to the machine's folders.
const std::string& Scratch();

// Replaces the file `path` with exactly these bytes; stops the process when
// that fails (the target could not test what it claims to).
void WriteFile(const std::string& path, const uint8_t* data, size_t size, mode_t mode = 0600);
inline void WriteFile(const std::string& path, const Bytes& data, mode_t mode = 0600) {
    WriteFile(path, data.data(), data.size(), mode);
}

// Appends the low 16 bits of v, low byte first.
inline void PutLe16(Bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The whole file at path; empty when it cannot be opened (a file the
// product did not write).
Bytes ReadFile(const std::string& path);

// Stops the process with a message (a target that cannot set up what it
// claims to test must not look green).
[[noreturn]] void Die(const char* what, const std::string& detail);

// The fuzzer's bytes, taken from the front; past the end every read gives
// zeros or nothing.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t Le16();  // low byte first
    uint32_t Le32();
    const uint8_t* Rest() const { return data_ + pos_; }
    size_t RestSize() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A finding: the property the input broke, then abort (libFuzzer keeps the
// input as an artifact).
[[noreturn]] void Fail(const char* what);

// The head bytes, then the rest: an input of a target that reads a few
// bytes of choices before the format's own bytes.
Bytes WithHead(std::initializer_list<uint8_t> head, const Bytes& rest);

// n bytes seed, seed + step, seed + 2 step, ... (mod 256), for seeds.
Bytes Pattern(size_t n, uint8_t seed, uint8_t step = 7);

// Seed generators: the output folder from argv (usage message and exit 2
// without one), and one seed file in it.
std::string SeedDir(int argc, char** argv);
void WriteSeed(const std::string& dir, const std::string& name, const Bytes& bytes);

}  // namespace fpfuzz
