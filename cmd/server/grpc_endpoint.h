#pragma once
// The gRPC endpoint of `server`: a gRPC server that carries only the server-reflection service.

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "internal/platform/errors/error.h"
#include "internal/platform/grpcreflect/reflection_service.h"

namespace orvane::cmd {

class GRPCEndpoint {
 public:
  // Opens the listener on `address` ("host:port") at once; fails with the reason it could not.
  static Result<std::unique_ptr<GRPCEndpoint>> Listen(const std::string& address);

  void Wait();      // serves until Stop
  void Stop();      // graceful: no new calls, waits for the calls in progress

 private:
  GRPCEndpoint() = default;
  grpcreflect::ReflectionServices reflection_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace orvane::cmd
