/*
 * Runs a Python script as a child process and reads what it reports on standard output through a
 * pipe. The constructor waits for a line with the port, and each NextMail call gathers lines up to
 * the next END. Both go through readLine, which keeps bytes past the current line in buffer_ for
 * later calls. The destructor stops the child and closes the pipe.
 */
#include "internal/platform/smtp/testpeer/aiosmtpd_peer.h"

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace orvane::smtp::testpeer {
namespace {

// The limit covers one readLine call, however many reads that call takes.
constexpr std::chrono::seconds kReadLimit{20};

std::string DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // For "aGk=" the decoder gives 3 bytes and one is cut below, leaving "hi".
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace

AiosmtpdPeer::AiosmtpdPeer(std::string_view certFile, std::string_view keyFile, std::string_view user,
                           std::string_view password) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // The child needs only the copy on its standard output, so both original pipe ends are closed
  // there.
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<std::string> args = {"/usr/bin/python3", ORVANE_AIOSMTPD_PEER_SCRIPT, std::string(certFile),
                                    std::string(keyFile), std::string(user), std::string(password)};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A write end left open in the parent would keep read() from reporting end of file after the
  // child exits.
  close(pipeFds[1]);
  out_ = pipeFds[0];
  if (spawned != 0) {
    // Keeps the destructor from signalling or waiting for a process that was not started.
    pid_ = -1;
    return;
  }
  if (auto line = readLine(); line && line->rfind("PORT ", 0) == 0) {
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }
}

AiosmtpdPeer::~AiosmtpdPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> AiosmtpdPeer::readLine() {
  const auto until = std::chrono::steady_clock::now() + kReadLimit;
  while (true) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // Recomputed on each pass, so output arriving without a newline does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<ReceivedMail> AiosmtpdPeer::NextMail() {
  ReceivedMail mail;
  while (auto line = readLine()) {
    const std::string_view text = *line;
    // A line without a space is all key with an empty value; keys not listed below are skipped.
    const auto space = text.find(' ');
    const std::string_view key = text.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (key == "END") return mail;
    if (key == "MAIL_FROM") mail.mailFrom = value;
    if (key == "OPTION") mail.mailOptions.emplace_back(value);
    if (key == "RCPT") mail.recipients.emplace_back(value);
    if (key == "TLS") mail.tls = value == "1";
    if (key == "USER") mail.user = value;
    if (key == "CONTENT") mail.content = DecodeBase64(value);
  }
  // The lines ran out before END, so a partly gathered mail is dropped.
  return std::nullopt;
}

}  // namespace orvane::smtp::testpeer
