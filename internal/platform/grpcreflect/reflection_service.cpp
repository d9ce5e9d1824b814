/*
 * Answers reflection requests from the descriptors compiled into the program. Each stream is a
 * loop that reads a request, lets answer() fill in one response and writes it back, until the
 * client stops sending or a write fails. Failed lookups and unsupported requests are reported
 * inside the response, so the stream goes on and the call itself still ends with OK. One Impl owns
 * the list of service names and both protocol versions, which refer to that list.
 */
#include "internal/platform/grpcreflect/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace orvane::grpcreflect {
namespace {

namespace pb = google::protobuf;

// The two protocol versions share their message layout field for field, so one template
// serves both.
template <typename ServiceBase, typename Request, typename Response>
class Reflection final : public ServiceBase {
 public:
  // Keeps a reference, not a copy: the vector passed in must outlive this service.
  explicit Reflection(const std::vector<std::string>& serviceNames) : serviceNames_(serviceNames) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext* /*context*/,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    Request request;
    while (stream->Read(&request)) {
      // A new response for each request, so nothing from the previous answer is carried over.
      Response response;
      response.set_valid_host(request.host());
      *response.mutable_original_request() = request;
      answer(request, response);
      if (!stream->Write(response)) break;
    }
    return grpc::Status::OK;
  }

 private:
  // Only reads the name list and the generated pool and writes to the caller's response, so
  // streams handled at the same time share no changing state here.
  void answer(const Request& request, Response& response) const {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (request.message_request_case()) {
      case Request::kListServices:
        for (const auto& name : serviceNames_) {
          response.mutable_list_services_response()->add_service()->set_name(name);
        }
        return;
      case Request::kFileByFilename:
        return fileResponse(pool->FindFileByName(request.file_by_filename()), response);
      case Request::kFileContainingSymbol:
        return fileResponse(pool->FindFileContainingSymbol(request.file_containing_symbol()), response);
      case Request::kFileContainingExtension: {
        const auto& ext = request.file_containing_extension();
        const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        // An unknown containing type must not reach FindExtensionByNumber, which needs a real
        // descriptor. It becomes a null file instead, and fileResponse turns that into NOT_FOUND.
        const pb::FieldDescriptor* field =
            type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        return fileResponse(field ? field->file() : nullptr, response);
      }
      case Request::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
        // Only an unknown type is NOT_FOUND. A known type without extensions gets a normal answer
        // with its name and no numbers.
        if (type == nullptr) return notFound(response);
        std::vector<const pb::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        auto* numbers = response.mutable_all_extension_numbers_response();
        numbers->set_base_type_name(type->full_name());
        for (const auto* field : extensions) numbers->add_extension_number(field->number());
        return;
      }
      // Also reached when the client set none of the request fields.
      default:
        response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
        response.mutable_error_response()->set_error_message("the request is not supported");
        return;
    }
  }

  static void notFound(Response& response) {
    response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
    response.mutable_error_response()->set_error_message("not found");
  }

  // Sends the file with every file it depends on, so a client can build it in one round trip.
  static void fileResponse(const pb::FileDescriptor* file, Response& response) {
    if (file == nullptr) return notFound(response);
    auto* files = response.mutable_file_descriptor_response();
    // Files are often imported along several paths. If A imports B and C, and both import D, the
    // order sent is A, C, D, B; the second D is popped from pending, found in seen and skipped.
    std::unordered_set<const pb::FileDescriptor*> seen;
    std::vector<const pb::FileDescriptor*> pending{file};
    while (!pending.empty()) {
      // The requested file is the only entry at first, so it is the first one in the response; its
      // dependencies follow in stack order.
      const pb::FileDescriptor* next = pending.back();
      pending.pop_back();
      if (!seen.insert(next).second) continue;
      pb::FileDescriptorProto proto;
      next->CopyTo(&proto);
      // The response carries each descriptor as serialized bytes, written straight into the newly
      // added element.
      proto.SerializeToString(files->add_file_descriptor_proto());
      for (int i = 0; i < next->dependency_count(); ++i) pending.push_back(next->dependency(i));
    }
  }

  const std::vector<std::string>& serviceNames_;
};

using ReflectionV1 = Reflection<grpc::reflection::v1::ServerReflection::Service,
                                grpc::reflection::v1::ServerReflectionRequest,
                                grpc::reflection::v1::ServerReflectionResponse>;
using ReflectionV1Alpha = Reflection<grpc::reflection::v1alpha::ServerReflection::Service,
                                     grpc::reflection::v1alpha::ServerReflectionRequest,
                                     grpc::reflection::v1alpha::ServerReflectionResponse>;

}  // namespace

struct ReflectionServices::Impl {
  // The member order matters: serviceNames must be built before v1 and v1alpha, which bind to the
  // member and not to the moved-from names, and it is destroyed after them.
  explicit Impl(std::vector<std::string> names) : serviceNames(std::move(names)), v1(serviceNames), v1alpha(serviceNames) {}
  std::vector<std::string> serviceNames;
  ReflectionV1 v1;
  ReflectionV1Alpha v1alpha;
};

ReflectionServices::ReflectionServices(std::vector<std::string> serviceNames)
    : impl_(std::make_unique<Impl>(std::move(serviceNames))) {}
// Defined here because unique_ptr can delete Impl only where Impl is a complete type.
ReflectionServices::~ReflectionServices() = default;

// The pointers lead into impl_ and pass no ownership: they are valid only as long as this object.
grpc::Service* ReflectionServices::V1() { return &impl_->v1; }
grpc::Service* ReflectionServices::V1Alpha() { return &impl_->v1alpha; }

}  // namespace orvane::grpcreflect
