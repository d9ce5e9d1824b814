/*
 * Runs both reflection versions in a real gRPC server on a loopback port and queries them through
 * generated client stubs. The fixture starts a server for each test, and ask() sends one request
 * on its own stream and returns the single response. The tests cover the default service list, a
 * symbol lookup that returns file descriptors, and a lookup that fails.
 */
#include "internal/platform/grpcreflect/reflection_service.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace orvane::grpcreflect {
namespace {

class ReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The number is
    // stored in port_ during BuildAndStart, so it can be read only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(services_.V1());
    builder.RegisterService(services_.V1Alpha());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  // One request on a fresh stream of the given version.
  template <typename Stub, typename Request, typename Response>
  Response ask(const Request& request) {
    // Response cannot be deduced from the arguments, nor can Stub, so callers name all three
    // types.
    auto stub = Stub::NewStub(channel_);
    grpc::ClientContext context;
    // Limits the whole exchange to 10 s, so a server that does not answer fails the test instead
    // of hanging it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub->ServerReflectionInfo(&context);
    EXPECT_TRUE(stream->Write(request));
    // Ends the server's read loop. Without it the handler would wait for another request and
    // Finish would not get its status.
    stream->WritesDone();
    Response response;
    EXPECT_TRUE(stream->Read(&response));
    EXPECT_TRUE(stream->Finish().ok());
    return response;
  }

  // Declared before server_ and so destroyed after it, since the server uses the services without
  // owning them.
  ReflectionServices services_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ReflectionTest, BothVersionsListExactlyTheTwoReflectionServices) {
  namespace v1 = grpc::reflection::v1;
  namespace v1a = grpc::reflection::v1alpha;
  v1::ServerReflectionRequest req1;
  // Setting the field is what selects the list request; the service does not look at its value.
  req1.set_list_services("");
  const auto res1 = ask<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(req1);
  v1a::ServerReflectionRequest req2;
  req2.set_list_services("");
  const auto res2 = ask<v1a::ServerReflection, v1a::ServerReflectionRequest, v1a::ServerReflectionResponse>(req2);

  for (const auto& names : {std::vector<std::string>{res1.list_services_response().service(0).name(),
                                                     res1.list_services_response().service(1).name()},
                            std::vector<std::string>{res2.list_services_response().service(0).name(),
                                                     res2.list_services_response().service(1).name()}}) {
    // The order is checked too: names come back as they were given at construction, here the
    // default list.
    EXPECT_EQ(names, (std::vector<std::string>{kServiceV1, kServiceV1Alpha}));
  }
  EXPECT_EQ(res1.list_services_response().service_size(), 2);
  EXPECT_EQ(res2.list_services_response().service_size(), 2);
}

TEST_F(ReflectionTest, FileContainingSymbolReturnsItsDescriptorWithDependencies) {
  namespace v1 = grpc::reflection::v1;
  v1::ServerReflectionRequest request;
  request.set_file_containing_symbol(kServiceV1);
  const auto response = ask<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(request);
  ASSERT_TRUE(response.has_file_descriptor_response());
  google::protobuf::FileDescriptorProto file;
  // Element 0 is the file that declares the symbol, because the service sends the requested file
  // ahead of its dependencies.
  ASSERT_TRUE(file.ParseFromString(response.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "grpc/reflection/v1/reflection.proto");
  EXPECT_EQ(file.service(0).name(), "ServerReflection");
}

TEST_F(ReflectionTest, UnknownSymbolAnswersNotFound) {
  namespace v1a = grpc::reflection::v1alpha;
  v1a::ServerReflectionRequest request;
  request.set_file_containing_symbol("no.such.Service");
  const auto response =
      ask<v1a::ServerReflection, v1a::ServerReflectionRequest, v1a::ServerReflectionResponse>(request);
  // The failure arrives as a normal response, while ask() still expects the stream itself to
  // finish with OK.
  ASSERT_TRUE(response.has_error_response());
  EXPECT_EQ(response.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace orvane::grpcreflect
