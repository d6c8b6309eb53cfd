#include "platform/linux/linux_file_provider_manager.h"

#include "platform/linux/linux_applications.h"
#include "platform/linux/service_client.h"
#include "platform/linux/service_wire.h"

namespace orvik {
namespace {

// The bundle of the calling program: the service finds the extension whose
// domains the caller manages from it (the application that embeds the
// extension, or the extension itself).
std::string callerBundle() {
  LinuxApplications applications;
  return applications.mainBundlePath().value_or("");
}

wire::Writer request(std::string_view op) {
  wire::Writer writer;
  writer.field("op", op).field("caller", callerBundle());
  return writer;
}

std::optional<Error> errorOf(const Result<wire::Message>& answer) {
  if (answer) return std::nullopt;
  return answer.error();
}

// The manager of one domain: each call is one exchange with the service.
class ServiceManager final : public FileProviderManager {
 public:
  explicit ServiceManager(FileProviderDomain domain) : domain_(std::move(domain)) {}

  void signalErrorResolved(const Error& error, ErrorCompletion completion) override {
    auto writer = request("signalErrorResolved");
    writer.field("domain", domain_.identifier).key("error");
    wire::writeError(writer, error);
    completion(errorOf(service::call(std::move(writer).finish(), true, service::kRegistryAnswerSeconds)));
  }

  void signalEnumerator(std::string_view containerIdentifier, ErrorCompletion completion) override {
    auto writer = request("signalEnumerator");
    writer.field("domain", domain_.identifier).field("container", containerIdentifier);
    completion(errorOf(service::call(std::move(writer).finish(), true, service::kRegistryAnswerSeconds)));
  }

  void getUserVisibleURL(std::string_view itemIdentifier, PathCompletion completion) override {
    auto writer = request("getUserVisibleURL");
    writer.field("domain", domain_.identifier).field("item", itemIdentifier);
    auto answer = service::call(std::move(writer).finish(), true, service::kRegistryAnswerSeconds);
    if (!answer) return completion(std::nullopt, answer.error());
    completion(wire::bytes(answer->object(), "path"), std::nullopt);
  }

 private:
  FileProviderDomain domain_;
};

}  // namespace

Error serviceNotRunningError() {
  // The code is the one macOS gives when its file-provider daemon cannot be
  // reached over its connection (NSXPCConnectionInvalid).
  Error error{std::string(NSCocoaErrorDomain), 4099, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider service is not running.");
  return error;
}

// As on macOS, a manager is handed out for any domain object; whether the
// domain is registered shows when its calls are answered.
std::shared_ptr<FileProviderManager> LinuxFileProviderManagers::managerForDomain(const FileProviderDomain& domain) {
  return std::make_shared<ServiceManager>(domain);
}

void LinuxFileProviderManagers::getDomains(DomainsCompletion completion) {
  auto answer = service::call(std::move(request("getDomains")).finish(), true, service::kRegistryAnswerSeconds);
  if (!answer) return completion({}, answer.error());
  std::vector<FileProviderDomain> domains;
  if (auto list = wire::array(answer->object(), "domains")) {
    for (auto value : *list) {
      simdjson::dom::object entry;
      if (value.get_object().get(entry) != simdjson::SUCCESS) continue;
      FileProviderDomain domain;
      domain.identifier = wire::bytes(entry, "identifier").value_or("");
      domain.displayName = wire::bytes(entry, "displayName").value_or("");
      domain.userEnabled = wire::boolean(entry, "userEnabled").value_or(true);
      domains.push_back(std::move(domain));
    }
  }
  completion(std::move(domains), std::nullopt);
}

void LinuxFileProviderManagers::addDomain(const FileProviderDomain& domain, ErrorCompletion completion) {
  auto writer = request("addDomain");
  writer.key("domain")
      .beginObject()
      .field("identifier", domain.identifier)
      .field("displayName", domain.displayName)
      .field("userEnabled", domain.userEnabled)
      .endObject();
  completion(errorOf(service::call(std::move(writer).finish(), true, service::kRegistryAnswerSeconds)));
}

void LinuxFileProviderManagers::removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) {
  auto writer = request("removeDomain");
  writer.field("domain", domain.identifier).key("mode").integer(mode);
  auto answer = service::call(std::move(writer).finish(), true, service::kRegistryAnswerSeconds);
  if (!answer) return completion(std::nullopt, answer.error());
  completion(wire::bytes(answer->object(), "preserved"), std::nullopt);
}

}  // namespace orvik
