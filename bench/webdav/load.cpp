// webdav-bench-client: the load side of bench/webdav/run. Every request goes
// on a connection of its own ("Connection: close"), and every reply is read
// to its end and checked.
//
//   webdav-bench-client rate  --port N --target T [--method M] [--header H]...
//                             [--connections C] [--seconds S] [--expect STATUS]
//       requests per second with C connections at a time, for S seconds
//   webdav-bench-client ranges --port N --target T --file-size B [--count K]
//                             [--range-size R] [--seed X]
//       K GETs of random R-byte ranges, one after the other; total seconds
//   webdav-bench-client put --port N --target T --size B [--expect STATUS]
//       one PUT of B bytes; seconds
//
// Output: one line "key value" per figure, for the script to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults double as "not given": zero for `port` is refused in `main`, and zero for `expect`
// switches the status check off. `main` fills one instance, then hands it to the mode function
// read-only, so the worker threads of `rate` can share it without a lock.
struct Options {
  std::string mode;
  int port = 0;
  std::string target;
  std::string method = "GET";
  std::vector<std::string> headers;
  int connections = 1;
  double seconds = 5;
  int expect = 0;
  std::uint64_t file_size = 0;
  int count = 200;
  std::uint64_t range_size = 65536;
  std::uint64_t size = 0;
  unsigned seed = 1;
};

// Ends the whole process, also when called from a worker thread of `rate`, so a failed connection
// yields no figures at all rather than a count with holes in it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "webdav-bench-client: %s\n", why.c_str());
  std::exit(1);
}

// The caller owns the returned descriptor; `exchange` closes it once the reply has been read.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die(fmt::format("connect: {}", std::strerror(errno)));
  return fd;
}

void send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an EPIPE error that reaches `die`, where SIGPIPE would end the
    // process without a message.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) die(fmt::format("send: {}", std::strerror(errno)));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// `status` stays 0 when the connection closes before a complete head has arrived, which then
// counts as bad against any expected status.
struct Reply {
  int status = 0;
  std::uint64_t body = 0;  // bytes after the head
};

// Reads until the server closes; the status and the body's length.
Reply read_reply(int fd, std::vector<char>& buffer) {
  Reply reply;
  std::string head;
  bool in_body = false;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) die(fmt::format("recv: {}", std::strerror(errno)));
    if (n == 0) break;
    // Once the head is complete, bytes are only counted, so a large download never accumulates in
    // memory.
    if (in_body) {
      reply.body += static_cast<std::uint64_t>(n);
      continue;
    }
    // The head may arrive in several pieces, even split inside the blank line, so the search runs
    // over everything gathered so far.
    head.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t end = head.find("\r\n\r\n");
    // An interim 100 Continue comes before the real head.
    while (end != std::string::npos && head.starts_with("HTTP/1.1 100")) {
      head.erase(0, end + 4);
      end = head.find("\r\n\r\n");
    }
    if (end != std::string::npos) {
      in_body = true;
      // The read that completes the head can already carry body bytes. With the blank line found
      // at 120 and 1000 bytes gathered, 1000 - 120 - 4 = 876 of them belong to the body.
      reply.body = head.size() - end - 4;
      // "HTTP/1.1 " is 9 characters long, so the status code starts at index 9; `atoi` stops at
      // the space after it.
      reply.status = std::atoi(head.c_str() + 9);
    }
  }
  return reply;
}

// `extra` must hold complete header lines, each with its own CRLF, because the CRLF appended last
// is the blank line that ends the head.
std::string request_head(const Options& o, const std::string& extra = "") {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n",
                                 o.method, o.target, o.port);
  for (const auto& h : o.headers) head += h + "\r\n";
  return head + extra + "\r\n";
}

// `buffer` serves twice: its present content is sent as the body, then the reply overwrites it.
// The body goes out in full before any reply is read, without waiting for an interim 100.
Reply exchange(const Options& o, const std::string& head, std::vector<char>& buffer,
               std::uint64_t body_bytes = 0) {
  int fd = connect_to(o.port);
  send_all(fd, head.data(), head.size());
  std::uint64_t left = body_bytes;
  while (left > 0) {
    // The last piece may be shorter: 2.5 MiB through a 1 MiB buffer goes out as 1, 1 and 0.5 MiB.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    send_all(fd, buffer.data(), n);
    left -= n;
  }
  Reply reply = read_reply(fd, buffer);
  ::close(fd);
  return reply;
}

void rate(const Options& o) {
  const std::string head = request_head(o);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> done{0}, bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.connections; ++i) {
    // Workers spin on `go` until all threads exist, so the cost of creating them stays outside the
    // timed window. Each has a buffer of its own; only the atomics are written by several threads.
    threads.emplace_back([&] {
      std::vector<char> buffer(1 << 16);
      while (!go) std::this_thread::yield();
      // `stop` is looked at between exchanges only, so a request under way is finished and
      // counted.
      while (!stop) {
        Reply r = exchange(o, head, buffer);
        if (o.expect && r.status != o.expect) ++bad;
        ++done;
      }
    });
  }
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so the time includes the requests that ran past `stop`. 1000 requests
  // in 5.02 s give a rate of 199.2, not 200.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("requests {}\nseconds {:.4f}\nrate {:.1f}\nbad {}\n", done.load(), elapsed,
             done / elapsed, bad.load());
}

void ranges(const Options& o) {
  // The subtraction below is unsigned and serves as a modulus: a smaller file would wrap around,
  // and an equal size would divide by zero.
  if (o.file_size <= o.range_size) die("--file-size must exceed --range-size");
  // The same seed gives the same offsets, so separate runs against two servers can request
  // identical ranges.
  std::mt19937_64 generator(o.seed);
  std::vector<char> buffer(1 << 16);
  std::uint64_t bad = 0;
  auto start = Clock::now();
  for (int i = 0; i < o.count; ++i) {
    // Keeps the whole range inside the file. For 1000000 bytes and ranges of 65536, `first` is at
    // most 934463 and the last byte requested at most 999998.
    std::uint64_t first = generator() % (o.file_size - o.range_size);
    Reply r = exchange(o, request_head(o, fmt::format("Range: bytes={}-{}\r\n", first,
                                                     first + o.range_size - 1)),
                       buffer);
    // A server that ignores the Range header answers 200 with the full file, which counts as bad
    // here.
    if (r.status != 206 || r.body != o.range_size) ++bad;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("requests {}\nseconds {:.4f}\nbad {}\n", o.count, elapsed, bad);
}

void put(const Options& o) {
  // The body is this one block sent repeatedly, so memory use does not grow with `--size`.
  std::vector<char> buffer(1 << 20, 'p');
  auto start = Clock::now();
  Reply r = exchange(o, request_head(o, fmt::format("Content-Length: {}\r\n", o.size)), buffer,
                     o.size);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("seconds {:.4f}\nstatus {}\nbad {}\n", elapsed, r.status,
             o.expect && r.status != o.expect ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: see the top of load.cpp");
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so arguments after the mode are consumed in pairs.
    if (i + 1 >= argc) die("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--port") o.port = std::stoi(value);
    else if (arg == "--target") o.target = value;
    else if (arg == "--method") o.method = value;
    else if (arg == "--header") o.headers.push_back(value);
    else if (arg == "--connections") o.connections = std::stoi(value);
    else if (arg == "--seconds") o.seconds = std::stod(value);
    else if (arg == "--expect") o.expect = std::stoi(value);
    else if (arg == "--file-size") o.file_size = std::stoull(value);
    else if (arg == "--count") o.count = std::stoi(value);
    else if (arg == "--range-size") o.range_size = std::stoull(value);
    else if (arg == "--size") o.size = std::stoull(value);
    else if (arg == "--seed") o.seed = static_cast<unsigned>(std::stoul(value));
    else die("unknown option " + arg);
  }
  if (!o.port || o.target.empty()) die("--port and --target are required");
  if (o.mode == "rate") rate(o);
  else if (o.mode == "ranges") ranges(o);
  else if (o.mode == "put") {
    // Replaces whatever `--method` gave; the other two modes use that option as it stands.
    o.method = "PUT";
    put(o);
  } else die("unknown mode " + o.mode);
  return 0;
}
