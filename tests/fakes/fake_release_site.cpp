/*
 * Builds release artifacts in memory and serves them from a FakeReleaseSite. buildTar writes tar
 * or gzip-compressed tar archives with libarchive into a string through appendTo, Gzip compresses
 * raw bytes, and SHA256Hex hashes with OpenSSL. The site methods register routes on its server:
 * /latest answers a version document, and each published path is served with a ".sha256" route in
 * the "<hex>  <name>" form that Publish computes. Any libarchive or OpenSSL failure in these
 * builders aborts the process.
 */
#include "fakes/fake_release_site.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include <fmt/core.h>

namespace quorvex::fakes {

namespace {

// The libarchive write callback: client is the output string given to archive_write_open. It
// reports all n bytes as written.
la_ssize_t appendTo(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string buildTar(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (gzip) archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // No padding to whole blocks beyond what tar itself needs.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // Only a write callback is given, because the output is a string that needs no opening or
  // closing.
  if (archive_write_open(a.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) std::abort();
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    // 'd' makes a directory and 'l' a symlink to e.link, both sized 0. Any other type gets a
    // regular-file header sized by its content.
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_size(entry.get(), 0);
        break;
      case 'l':
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      default:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) std::abort();
    // Data is written only for type 'f'. An empty file needs its header alone.
    if (e.type == 'f' && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  // Close writes the tar end blocks and the gzip trailer, so out is complete only after it.
  if (archive_write_close(a.get()) != ARCHIVE_OK) std::abort();
  return out;
}

}  // namespace

std::string TarGz(const std::vector<TarEntry>& entries) { return buildTar(entries, true); }
std::string Tar(const std::vector<TarEntry>& entries) { return buildTar(entries, false); }

// The raw format with one nameless entry makes the output the gzip stream of data alone, with no
// tar framing.
std::string Gzip(std::string_view data) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_raw(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) std::abort();
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) std::abort();
  archive_write_data(a.get(), data.data(), data.size());
  if (archive_write_close(a.get()) != ARCHIVE_OK) std::abort();
  return out;
}

// Produces lowercase hex, two characters per digest byte, which is 64 characters for SHA-256.
std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void FakeReleaseSite::SetLatest(const std::string& version) {
  // version goes in verbatim between quotes, so it must hold no quote or backslash for the body to
  // stay valid JSON.
  std::string body = "{\"version\":\"" + version + "\",\"notes\":\"ignored\"}\n";
  server_.On("GET", "/latest", Respond(200, std::move(body)));
}

void FakeReleaseSite::SetLatestRaw(int status, std::string body) {
  server_.On("GET", "/latest", Respond(status, std::move(body)));
}

// Names the file after the last slash: "v1/quorvex.tar.gz" yields "<hex>  quorvex.tar.gz\n", with
// two spaces as in sha256sum output.
void FakeReleaseSite::Publish(const std::string& path, std::string archive) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string sum = SHA256Hex(archive) + "  " + name + "\n";
  PublishWithChecksum(path, std::move(archive), std::move(sum));
}

void FakeReleaseSite::PublishWithChecksum(const std::string& path, std::string archive, std::string checksum_file) {
  // Served as application/gzip whatever the archive holds.
  server_.On("GET", "/" + path, Respond(200, std::move(archive), "application/gzip"));
  // An empty checksum file makes the ".sha256" route answer 404 instead.
  if (checksum_file.empty()) {
    server_.On("GET", "/" + path + ".sha256", Respond(404, "404 page not found\n", "text/plain; charset=utf-8"));
  } else {
    server_.On("GET", "/" + path + ".sha256", Respond(200, std::move(checksum_file), "text/plain; charset=utf-8"));
  }
}

}  // namespace quorvex::fakes
