/*
 * Supplies the file, input and seed helpers behind the fuzz targets. Setup problems end in Die and
 * broken properties in Fail; both abort, so neither can pass as a clean run. Input turns the
 * fuzzer's bytes into integers, while the seed helpers build byte strings and write them out.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fpfuzz {

void Die(const char* what, const std::string& detail) {
    fprintf(stderr, "fuzz support: %s %s\n", what, detail.c_str());
    abort();
}

const std::string& Scratch() {
    // The checks run on the first call; later calls return the stored path.
    static const std::string dir = [] {
        const char* isolated = getenv("FP_ISOLATED");
        if (isolated == nullptr || strcmp(isolated, "1") != 0)
            Die("run inside tests/support/isolate.sh --tmpfs /var/tmp/fp-fuzz", "");
        if (access("/var/tmp/fp-fuzz", W_OK) != 0) Die("no scratch folder", "/var/tmp/fp-fuzz");
        return std::string("/var/tmp/fp-fuzz");
    }();
    return dir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
    // A file left read-only by the product is replaced, not rewritten.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) Die("cannot create", path);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done. With size 0 it is
    // skipped and the file stays empty.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) Die("cannot write", path);
        done += static_cast<size_t>(n);
    }
    // The umask can strip bits from the mode given to open; fchmod sets it exactly.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) Die("cannot finish", path);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t Input::Le16() {
    // The low byte is read in its own statement because the operands of | have no fixed evaluation
    // order. Bytes 34 12 give 0x1234.
    const uint8_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
}

uint32_t Input::Le32() {
    uint32_t v = 0;
    // The cast comes before the shift: a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
}

void Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

Bytes WithHead(std::initializer_list<uint8_t> head, const Bytes& rest) {
    Bytes input(head.size() + rest.size());
    std::copy(head.begin(), head.end(), input.begin());
    std::copy(rest.begin(), rest.end(), input.begin() + static_cast<long>(head.size()));
    return input;
}

Bytes Pattern(size_t n, uint8_t seed, uint8_t step) {
    Bytes b(n);
    // Seed 250 with step 7 gives 250, 1, 8.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * step);
    return b;
}

std::string SeedDir(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SEED-FOLDER\n", argc > 0 ? argv[0] : "seeds");
        exit(2);
    }
    return argv[1];
}

void WriteSeed(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wbe");
    // fclose is checked too, since buffered data may fail to reach the file only then.
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        Die("cannot write seed", path);
}

}  // namespace fpfuzz
