// Update costs: signature verification throughput over a 100 MB archive
// (prehashed and legacy), and the peak memory that a download-and-install of
// a 50 MB archive adds to a process, measured in a child process by VmHWM.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "shell/updater_plugin.hpp"
#include "updater/install.hpp"
#include "updater/privileged.hpp"
#include "updater/signature.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvo::shell;
using namespace talvo::updater;
using talvo::Status;

// Encodes with libsodium's original alphabet. sodium_base64_encoded_len counts the terminating NUL
// that sodium_bin2base64 writes, so the string is trimmed by one afterwards: 3 bytes give a length
// of 5 and a 4-character result.
std::string b64(const void* data, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A key pair and signatures in the minisign file forms, made with libsodium.
struct Signer {
  // Filled by crypto_sign_keypair in the constructor; sk signs every signature this object makes.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // The same eight bytes go into the public key line and every signature line, tying them to one
  // key.
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // libsodium must be initialised before generating keys; if it cannot start, the benchmark
  // aborts.
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // Builds a 42-byte line (a 2-byte tag, the 8 id bytes and the 32-byte key) and base64-encodes it
  // under an untrusted comment. The whole file is then encoded again, which is the form handed to
  // verify_update_signature and UpdaterSettings here.
  std::string pubkey_base64() const {
    std::string line(reinterpret_cast<const char*>("Ed"), 2);
    line.append(reinterpret_cast<const char*>(id), 8).append(reinterpret_cast<const char*>(pk), 32);
    std::string file = "untrusted comment: bench key\n" + b64(line.data(), line.size()) + "\n";
    return b64(file.data(), file.size());
  }
  // The prehashed form signs the 64-byte crypto_generichash digest of the message, and the legacy
  // form signs the message itself. The line's tag, "ED" or "Ed", tells the two apart.
  std::string sign(std::string_view msg, bool prehashed) const {
    unsigned char sig[64];
    if (prehashed) {
      unsigned char h[64];
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    }
    std::string line(prehashed ? "ED" : "Ed");
    line.append(reinterpret_cast<const char*>(id), 8).append(reinterpret_cast<const char*>(sig), 64);
    const std::string comment = "timestamp:0 file:bench";
    // The global signature covers the 64 signature bytes followed by the trusted comment text,
    // binding that comment to the signature.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk);
    // The four-line file gets the same second base64 encoding as the public key.
    std::string file = "untrusted comment: bench\n" + b64(line.data(), line.size()) + "\ntrusted comment: " + comment +
                       "\n" + b64(global, 64) + "\n";
    return b64(file.data(), file.size());
  }
};

// Random bytes from libsodium, so the content neither compresses nor repeats.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

// Argument 1 runs the prehashed form and 0 the legacy form. Key, archive and signature are made
// once, outside the timed loop, so each iteration times one verification of the whole archive.
void BM_VerifySignature100MB(benchmark::State& state) {
  const bool prehashed = state.range(0) != 0;
  Signer signer;
  // 100u << 20 is 104,857,600 bytes.
  const std::string archive = random_bytes(100u << 20);
  const std::string pub = signer.pubkey_base64();
  const std::string sig = signer.sign(archive, prehashed);
  for (auto _ : state) {
    Status st = verify_update_signature(archive, pub, sig);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  // Iterations times archive size gives the throughput the library reports: 10 iterations count
  // 1,048,576,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(archive.size()));
  state.SetLabel(prehashed ? "prehashed" : "legacy");
}
BENCHMARK(BM_VerifySignature100MB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- Download and install --------------------------------------------------

long status_kib(const char* field) {
  // Returns the kB figure from the first line of /proc/self/status that starts with field, or -1
  // when no line matches.
  std::ifstream in("/proc/self/status");
  std::string line;
  // rfind from position 0 can only match at the start, so this is a prefix test; strtol skips the
  // white space after the colon and stops before " kB".
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Makes the peak resident size (VmHWM) the present one, so that a forked
// child's peak is its own and not its parent's.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Serves one file over plain HTTP on a loopback port, streamed from disk so
// that the serving process never holds the archive.
class FileServer {
 public:
  // The zeroed address asks for port 0 on loopback, so the kernel picks a free port, which
  // getsockname then reads back.
  explicit FileServer(fs::path file) : file_(std::move(file)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because serve_one reads fd_ and file_.
    thread_ = std::thread([this] { serve_one(); });
  }
  // On Linux, shutdown wakes an accept that is still waiting, so join does not hang when no client
  // connected.
  ~FileServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/talvo.tar.gz"; }

 private:
  // Serves exactly one connection. It reads until the blank line ending the request head and
  // ignores what was asked, then sends a 200 with the file's size as Content-Length, followed by
  // the file itself.
  void serve_one() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(fs::file_size(file_)) + "\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    int f = ::open(file_.c_str(), O_RDONLY);
    // A 1,048,576-byte buffer, so the serving side holds one chunk whatever the file's size.
    std::vector<char> chunk(1 << 20);
    ssize_t n;
    while ((n = ::read(f, chunk.data(), chunk.size())) > 0) {
      // send may take less than asked, so the rest of the chunk is sent again from off.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(c, chunk.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    ::close(f);
    ::close(c);
  }
  fs::path file_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Runs a program looked up on PATH and waits for it. It returns the exit status, or -1 when the
// program could not start or did not exit normally. argv is copied because posix_spawnp takes
// non-const char pointers.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets up a temporary tree with an installed bundle marked 1.0.0 and new content marked 1.0.1,
// then packs and signs the content. Each iteration's forked child downloads and installs it from a
// loopback server and reports its memory through a pipe.
void BM_DownloadAndInstallPeakMemory50MB(benchmark::State& state) {
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/talvo-updater-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path content = root / "content";
  const fs::path bundle = root / "apps" / "Talvo";
  fs::create_directories(content);
  fs::create_directories(bundle);
  // The existing executable that the install replaces.
  std::ofstream(bundle / "talvo") << "old";
  // Both folders carry the application folder's marker: only a marked
  // folder is replaced, and only by a marked one.
  auto mark = [](const fs::path& dir, const char* version) {
    std::ofstream(dir / std::string(talvo::updater::app_folder_marker))
        << R"({"identifier": "app.talvo.desktop", "version": ")" << version << "\"}\n";
  };
  mark(bundle, "1.0.0");
  mark(content, "1.0.1");
  {
    // Incompressible, so the archive is as large as its content.
    std::string bytes = random_bytes(50u << 20);
    // 50u << 20 is 52,428,800 bytes.
    std::ofstream(content / "talvo", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path archive_path = root / "talvo.tar.gz";
  // With -C and ".", the archive holds the folder's contents at its root, marker included.
  if (run({"tar", "-czf", archive_path.string(), "-C", content.string(), "."}) != 0) {
    state.SkipWithError("tar failed");
    return;
  }
  const double archive_size = static_cast<double>(fs::file_size(archive_path));
  Signer signer;
  std::string signature;
  {
    // The archive is read inside a block so this copy is freed before any child is forked.
    std::ifstream in(archive_path, std::ios::binary);
    std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    signature = signer.sign(archive, true);
  }

  for (auto _ : state) {
    // A fresh server each iteration, since it answers only one connection. Its thread stays in the
    // parent because fork copies only the calling thread, so serving never counts toward the
    // child's peak.
    FileServer server(archive_path);
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // The peak is reset before RSS is read, so VmHWM minus before is what the install itself
      // adds.
      reset_peak();
      long before = status_kib("VmRSS:");
      // The current version 1.0.0 matches the bundle's marker, and the key is this signer's, so
      // the signature made above verifies.
      Updater updater(UpdaterSettings{{"http://127.0.0.1/"}, signer.pubkey_base64()}, *talvo::config::SemVer::parse("1.0.0"),
                      bundle, "talvo", nullptr);
      UpdateOffer offer;
      offer.url = server.url();
      offer.signature = signature;
      Status st = talvo::shell::block_on(updater.download_and_install(offer));
      long peak = status_kib("VmHWM:");
      // Three values go back: RSS before, peak after, and 1 for success. _exit then ends the child
      // without running destructors or exit handlers copied from the parent.
      long out[3] = {before, peak, st.ok() ? 1 : 0};
      (void)!::write(pipefd[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // Zero-filled, so a child that dies before writing is counted as a failure.
    long got[3] = {0, 0, 0};
    (void)!::read(pipefd[0], got, sizeof got);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got[2]) {
      state.SkipWithError("the installation failed");
      break;
    }
    // Both figures are in kB, so the difference times 1024 is bytes. For example, 60,000 kB gives
    // 61,440,000 bytes: about 58.6 MB added, or about 1.17 times an archive of 52,428,800 bytes.
    const double added = static_cast<double>(got[1] - got[0]) * 1024.0;
    state.counters["archive_MB"] = archive_size / (1 << 20);
    state.counters["peak_added_MB"] = added / (1 << 20);
    state.counters["peak_over_archive"] = added / archive_size;
  }
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
}
// A single iteration, since each one forks a child and installs a 50 MB archive.
BENCHMARK(BM_DownloadAndInstallPeakMemory50MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The administrator step's read of its request (signature line and archive)
// from standard input: what it adds to the process at its peak, against the
// request's size, from the sealed file the program hands over (arg 0) and
// from a pipe (arg 1).
void BM_PrivilegedRequestPeakMemory256MB(benchmark::State& state) {
  const bool from_pipe = state.range(0) == 1;
  // 256 << 20 is 268,435,456 bytes, written as 256 blocks of one MiB.
  const size_t size = size_t{256} << 20;
  for (auto _ : state) {
    int result[2];
    if (::pipe(result) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(result[0]);
      int input = -1;
      pid_t writer = -1;
      const std::string block(size_t{1} << 20, 'x');
      // With a pipe, a separate writer process feeds the request while the reader drains it. The
      // pipe holds little at a time, and the writer's memory is not the reader's.
      if (from_pipe) {
        int p[2];
        if (::pipe(p) != 0) ::_exit(1);
        writer = ::fork();
        if (writer == 0) {
          ::close(p[0]);
          for (size_t n = 0; n < size; n += block.size()) talvo::write_all(p[1], block);
          ::_exit(0);
        }
        ::close(p[1]);
        input = p[0];
      } else {
        // The in-memory file is filled first, then rewound so the read starts at byte 0.
        input = ::memfd_create("request", MFD_CLOEXEC);
        for (size_t n = 0; n < size; n += block.size()) talvo::write_all(input, block);
        ::lseek(input, 0, SEEK_SET);
      }
      // The reset comes after the input is prepared, so building the block and filling the file
      // are not counted.
      reset_peak();
      long before = status_kib("VmRSS:");
      auto held = talvo::updater::read_privileged_request(input, size + 1, nullptr);
      // A peak is reported only when exactly 256 MiB came back; otherwise 0 goes to the parent,
      // which treats it as failure.
      long out[2] = {before, held && held->bytes().size() == size ? status_kib("VmHWM:") : 0};
      (void)!::write(result[1], out, sizeof out);
      // Reaps the writer before the child exits.
      if (writer > 0) ::waitpid(writer, nullptr, 0);
      ::_exit(0);
    }
    ::close(result[1]);
    long got[2] = {0, 0};
    (void)!::read(result[0], got, sizeof got);
    ::close(result[0]);
    ::waitpid(pid, nullptr, 0);
    if (!got[1]) {
      state.SkipWithError("the request was not read");
      break;
    }
    // Same kB-to-bytes conversion as the install benchmark.
    const double added = static_cast<double>(got[1] - got[0]) * 1024.0;
    state.counters["request_MB"] = static_cast<double>(size >> 20);
    state.counters["peak_added_MB"] = added / (1 << 20);
    state.counters["peak_over_request"] = added / static_cast<double>(size);
  }
}
// One iteration for each input: sealed file, then pipe.
BENCHMARK(BM_PrivilegedRequestPeakMemory256MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
