// Small helpers of the key tests: whole files, file modes, the TLS link
// key in force.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bytes.h"
#include "tls/tls_link.h"

namespace mcufwsim {

inline Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces the file (whatever stood at the name) with the bytes.
inline void WriteAll(const std::string& path, const Bytes& data) {
  unlink(path.c_str());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Permission bits of the name itself (0 when absent).
inline mode_t Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The key the TLS server would use now.
inline Bytes InstalledKey() {
  Bytes key(64);
  uint32_t length = static_cast<uint32_t>(key.size());
  EXPECT_EQ(TlsLinkKeyGet(key.data(), &length), 0);
  key.resize(length);
  return key;
}

}  // namespace mcufwsim
