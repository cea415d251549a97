// orva-webd: the simulated camera's web server. Serves the files of $ORVA_ROOT/var/www (GET and
// HEAD, one connection at a time) on the web_port that system_server publishes in sysinfo, so
// that discovery clients can fetch the device description the way they would on the camera.
//
//   orva-webd [--root DIR] [--port N] [--pidfile FILE]
//
// With --pidfile it listens, then goes to the background and writes the server's pid there, so a
// caller that sees it return knows connections are accepted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/sysinfo.h"

namespace fs = std::filesystem;

namespace {

// Answers one HTTP request per connection, all in a single process. main picks the root folder and
// the port, opens the listening socket, optionally forks into the background, and then accepts
// connections in a loop. Each connection goes to serve, which reads the request header, has
// resolve turn the target into a file under the root, and replies through send_all or send_status.
// The port comes from --port or, failing that, from the web_port field in shared memory, so that
// record must be filled before the server starts. The root must already be canonical when it
// reaches resolve, because containment is checked by comparing path components.
constexpr size_t kMaxRequest = 8192;
// Limit for one blocking recv or send on a client socket; main sets it before calling serve.
constexpr int kIoTimeoutSec = 5;

// Looks up the existing segment without creating one, attaches it read-only and copies out the
// port. Returns -1 when the segment is absent, too small or cannot be attached; a stored 0 is
// passed through, and main treats it as not published.
int sysinfo_web_port() {
  const int id = shmget(kSysinfoKey, 0, 0);
  if (id < 0) return -1;
  shmid_ds ds{};
  // The segment must reach past the end of web_port before it is read, since another process
  // decides its size.
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < offsetof(sysinfo_t, web_port) + sizeof(uint16_t))
    return -1;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  // shmat reports failure as the pointer value -1, not as null.
  if (p == reinterpret_cast<void*>(-1)) return -1;
  const int port = static_cast<const sysinfo_t*>(p)->web_port;
  shmdt(p);
  return port;
}

// send may take only part of the buffer, so the loop advances until nothing is left. False means
// the peer is gone or the timeout ran out; the caller then stops writing to this connection.
bool send_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the whole server.
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The body repeats the status as text, and its size gives the length header: 404 with "Not Found"
// makes "404 Not Found" plus a newline, 14 bytes. The reason must stay short enough for the head
// to fit in 256 bytes, because snprintf returns the untruncated length.
void send_status(int fd, int code, const char* reason) {
  char head[256];
  const std::string body = std::to_string(code) + " " + reason + "\n";
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              code, reason, body.size());
  if (send_all(fd, head, static_cast<size_t>(n))) send_all(fd, body.data(), body.size());
}

// The match is case sensitive, so "a.JPG" falls through to the generic binary type.
std::string_view content_type(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".xml") return "text/xml; charset=\"utf-8\"";
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".txt" || ext == ".log") return "text/plain";
  return "application/octet-stream";
}

// The file a request path names, only when it lies inside the root (no "..", no symlink out).
std::optional<fs::path> resolve(const fs::path& root, std::string_view target) {
  const size_t q = target.find_first_of("?#");
  if (q != std::string_view::npos) target = target.substr(0, q);
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Normalising folds inner dot segments, so "/a/../b.xml" becomes "b.xml", while "/../x" keeps
  // its leading ".." and is refused below. Percent escapes are not decoded; "%2e%2e" is just an
  // odd folder name.
  fs::path rel = fs::path(std::string(target.substr(1))).lexically_normal();
  // "/" leaves an empty path and "/a/.." leaves "."; both mean the index page.
  if (rel.empty() || rel == ".") rel = "index.html";
  // A target such as "//etc/x" is still absolute after its first slash is dropped, and joining an
  // absolute path to the root would discard the root.
  if (rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  std::error_code ec;
  // canonical follows symlinks and fails for a path that does not exist, so a missing file also
  // ends as nullopt.
  const fs::path full = fs::canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // Comparing whole components rather than characters keeps "/srv/www2" from passing as inside
  // "/srv/www". The path is inside only if every component of the root was matched.
  const auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (r != root.end()) return std::nullopt;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

void serve(int fd, const fs::path& root) {
  std::string req;
  char buf[1024];
  // The header ends at an empty line, with either CRLF or bare LF line ends. The size is checked
  // before each read of up to 1024 bytes, so the buffer can pass kMaxRequest by less than one
  // read.
  while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos) {
    if (req.size() >= kMaxRequest) return send_status(fd, 431, "Request Header Fields Too Large");
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection or an expired timeout ends here without a reply.
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const std::string_view line(req.data(), req.find_first_of("\r\n"));
  const size_t sp1 = line.find(' ');
  // For "GET /a.xml HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // index 4. A line with fewer than two spaces gets 400.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return send_status(fd, 400, "Bad Request");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") return send_status(fd, 405, "Method Not Allowed");
  const auto file = resolve(root, target);
  if (!file) return send_status(fd, 404, "Not Found");
  std::ifstream in(*file, std::ios::binary);
  // The whole file is read before the head is sent, so Content-Length is the number of bytes that
  // follow.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return send_status(fd, 500, "Internal Server Error");
  const std::string type(content_type(*file));
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              type.c_str(), content.size());
  if (!send_all(fd, head, static_cast<size_t>(n))) return;
  // HEAD gets the same head as GET, including the length, but no body.
  if (method == "GET") send_all(fd, content.data(), content.size());
}

int usage() {
  std::fprintf(stderr, "usage: orva-webd [--root DIR] [--port N] [--pidfile FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root_arg, pidfile;
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Every option takes a value, so an argument with nothing after it is an error; this also
    // keeps the argv[++i] reads below in range.
    if (i + 1 >= argc) return usage();
    if (a == "--root") root_arg = argv[++i];
    else if (a == "--port") {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      // "80x" stops at the x, and an empty value parses as 0; both are refused.
      if (*end != '\0' || port < 1 || port > 65535) return usage();
    } else if (a == "--pidfile") pidfile = argv[++i];
    else return usage();
  }
  if (root_arg.empty()) {
    const char* sim_root = std::getenv("ORVA_ROOT");
    if (sim_root == nullptr || *sim_root == '\0') {
      std::fprintf(stderr, "orva-webd: no --root and no ORVA_ROOT\n");
      return 1;
    }
    root_arg = std::string(sim_root) + "/var/www";
  }
  std::error_code ec;
  const fs::path root = fs::canonical(root_arg, ec);
  if (ec) {
    std::fprintf(stderr, "orva-webd: no folder %s: %s\n", root_arg.c_str(), ec.message().c_str());
    return 1;
  }
  if (port < 0) {
    port = sysinfo_web_port();
    if (port <= 0) {
      std::fprintf(stderr, "orva-webd: no web_port in sysinfo (is system_server running?)\n");
      return 1;
    }
  }

  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Listening comes before the fork below, so by the time the parent returns the kernel already
  // queues connections.
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 16) != 0) {
    std::fprintf(stderr, "orva-webd: cannot listen on port %ld: %s\n", port, std::strerror(errno));
    return 1;
  }

  if (!pidfile.empty()) {
    const pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "orva-webd: fork: %s\n", std::strerror(errno));
      return 1;
    }
    if (child > 0) {
      FILE* f = std::fopen(pidfile.c_str(), "w");
      // fclose is checked as well because buffered text may only reach the disk there. On failure
      // the child is stopped, so no server is left running without a recorded pid.
      if (f == nullptr || std::fprintf(f, "%d\n", static_cast<int>(child)) < 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "orva-webd: cannot write %s\n", pidfile.c_str());
        kill(child, SIGTERM);
        return 1;
      }
      return 0;
    }
    // Let go of the caller's terminal and pipes: whoever waits for the caller's output to end
    // must not wait for the server too.
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // If a standard descriptor was closed at start, open may have returned that very number, and
      // closing it would undo the dup2.
      if (null > STDERR_FILENO) close(null);
    }
  }

  for (;;) {
    const int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that left before being accepted concerns one call only; other errors
      // end the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "orva-webd: accept: %s\n", std::strerror(errno));
      return 1;
    }
    // A client that stops talking must not hold the only server thread for long.
    const timeval tv{kIoTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(fd, root);
    close(fd);
  }
}
