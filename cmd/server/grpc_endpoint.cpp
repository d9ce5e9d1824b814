/*
 * Runs a gRPC server that offers reflection under both its v1 and v1alpha names. Listen first
 * binds and releases a plain socket to obtain a readable error, then builds the real server on the
 * same address. Wait holds its thread until another thread calls Stop, so the endpoint must
 * outlive the waiting thread.
 */
#include "cmd/server/grpc_endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <grpcpp/grpcpp.h>

namespace orvane::cmd {
namespace {

// grpc++ reports a failed bind without its reason, so the address is tried here first to give
// the operator the system's own message.
Error probeListen(const std::string& address) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:50051" gives "[::1]" and "50051",
  // and the brackets are then removed because getaddrinfo expects the bare address.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New("missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Together with a null host this yields the wildcard address, so ":50051" is tried on all
  // interfaces.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error::New("listen tcp " + address + ": lookup " + host + ": " + gai_strerror(rc));
  }
  Error result;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    // Connections left in TIME_WAIT by an earlier run would otherwise make the port look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    // One address that binds is enough, and it clears the error left by an earlier candidate.
    if (bound) {
      result = Error();
      break;
    }
    result = Error::New("listen tcp " + address + ": bind: " + std::strerror(err));
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace

Result<std::unique_ptr<GRPCEndpoint>> GRPCEndpoint::Listen(const std::string& address) {
  if (Error err = probeListen(address)) return err;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<GRPCEndpoint> endpoint(new GRPCEndpoint());
  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &boundPort);
  // Without this a second process could silently share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The builder keeps only a pointer to each service. `reflection_` is declared before `server_`
  // and therefore destroyed after it.
  builder.RegisterService(endpoint->reflection_.V1());
  builder.RegisterService(endpoint->reflection_.V1Alpha());
  endpoint->server_ = builder.BuildAndStart();
  if (!endpoint->server_ || boundPort == 0) {
    return Error::New("listen tcp " + address + ": the gRPC server could not bind the address");
  }
  return endpoint;
}

void GRPCEndpoint::Wait() { server_->Wait(); }

void GRPCEndpoint::Stop() { server_->Shutdown(); }

}  // namespace orvane::cmd
