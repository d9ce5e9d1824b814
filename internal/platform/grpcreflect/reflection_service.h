#pragma once
// The standard gRPC server-reflection service under both of its protocol versions,
// "grpc.reflection.v1.ServerReflection" and "grpc.reflection.v1alpha.ServerReflection".
// Both answer from the generated descriptor pool and list the services named at construction.

#include <grpcpp/impl/codegen/service_type.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::grpcreflect {

inline constexpr const char* kServiceV1 = "grpc.reflection.v1.ServerReflection";
inline constexpr const char* kServiceV1Alpha = "grpc.reflection.v1alpha.ServerReflection";

class ReflectionServices {
 public:
  // `serviceNames` is what ListServices answers; by default the two reflection services.
  explicit ReflectionServices(std::vector<std::string> serviceNames = {kServiceV1, kServiceV1Alpha});
  ~ReflectionServices();
  ReflectionServices(const ReflectionServices&) = delete;
  ReflectionServices& operator=(const ReflectionServices&) = delete;

  // Register both with grpc::ServerBuilder::RegisterService; they must outlive the server.
  grpc::Service* V1();
  grpc::Service* V1Alpha();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::grpcreflect
