// The release download site as routes on a FakeServer: the latest-version
// file, archives with their ".sha256" files, and faults. Archives are built
// in the test (TarGz). Thread-safe: publish and inspect while it serves.
#pragma once

#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

struct TarEntry {
  std::string name;
  std::string content;
  char type = 'f';   // 'f' regular file, 'd' directory, 'l' symbolic link
  std::string link;  // target of a symbolic link
  int mode = 0755;
};

// A gzip-compressed tar archive of the entries, in order.
std::string TarGz(const std::vector<TarEntry>& entries);
// A plain (uncompressed) tar archive of the entries.
std::string Tar(const std::vector<TarEntry>& entries);
// data in a gzip stream of its own.
std::string Gzip(std::string_view data);
// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);

class FakeReleaseSite {
 public:
  explicit FakeReleaseSite(FakeServer& server) : server_(server) {}

  // The base URL, ending in "/".
  std::string BaseURL() const { return server_.URL() + "/"; }

  // The latest-version file answers {"version":<version>}, or a raw body
  // with the given status.
  void SetLatest(const std::string& version);
  void SetLatestRaw(int status, std::string body);

  // Serves the archive at path (relative to the base URL) and, beside it,
  // "<path>.sha256" with its digest as sha256sum writes it.
  void Publish(const std::string& path, std::string archive);
  // Serves the archive with the given checksum file; an empty checksum
  // leaves the checksum file out (404).
  void PublishWithChecksum(const std::string& path, std::string archive, std::string checksum_file);

  FakeServer& server() { return server_; }

 private:
  FakeServer& server_;
};

}  // namespace quorvex::fakes
