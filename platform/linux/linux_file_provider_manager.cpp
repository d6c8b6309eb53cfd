#include "platform/linux/linux_file_provider_manager.h"

#include "fpd/wire/control_ops.h"
#include "fpd/wire/fpd_client.h"
#include "fpd/wire/message.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/service_calls.h"

namespace orvik {
namespace {

// Calls under way or waiting, for all managers that one registry hands out
// (a process has one). The extension signals a resolution with two to four
// calls, the tool makes one at a time: more than this means the service
// answers nobody, and a call beyond them would only wait as well.
constexpr std::size_t kMaxCallsUnderWay = 16;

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

// One exchange with the service, off the caller's thread and after those
// made before it, whose answer or error goes to completion there. The
// request was made on the caller's thread.
void exchange(ServiceCalls& calls, std::string request, std::function<void(Result<wire::Message>)> completion,
              int answerSeconds = fpd_client::kRegistryAnswerSeconds) {
  auto shared = std::make_shared<std::function<void(Result<wire::Message>)>>(std::move(completion));
  calls.run(
      [request = std::move(request), shared, answerSeconds] {
        (*shared)(fpd_client::call(request, true, answerSeconds));
      },
      [shared] { (*shared)(std::unexpected(fpd_client::serviceNotAnsweringError())); });
}

// The manager of one domain: each call is one exchange with the service.
class ServiceManager final : public FileProviderManager {
 public:
  ServiceManager(FileProviderDomain domain, std::shared_ptr<ServiceCalls> calls)
      : domain_(std::move(domain)), calls_(std::move(calls)) {}

  void signalErrorResolved(const Error& error, ErrorCompletion completion) override {
    auto writer = request(wire::control_ops::kSignalErrorResolved);
    writer.field("domain", domain_.identifier).key("error");
    wire::writeError(writer, error);
    exchange(*calls_, std::move(writer).finish(),
             [completion = std::move(completion)](Result<wire::Message> answer) { completion(errorOf(answer)); });
  }

  void signalEnumerator(std::string_view containerIdentifier, ErrorCompletion completion) override {
    auto writer = request(wire::control_ops::kSignalEnumerator);
    writer.field("domain", domain_.identifier).field("container", containerIdentifier);
    exchange(*calls_, std::move(writer).finish(),
             [completion = std::move(completion)](Result<wire::Message> answer) { completion(errorOf(answer)); });
  }

  void getUserVisibleURL(std::string_view itemIdentifier, PathCompletion completion) override {
    auto writer = request(wire::control_ops::kGetUserVisibleURL);
    writer.field("domain", domain_.identifier).field("item", itemIdentifier);
    exchange(
        *calls_, std::move(writer).finish(),
        [completion = std::move(completion)](Result<wire::Message> answer) {
          if (!answer) return completion(std::nullopt, answer.error());
          completion(wire::bytes(answer->object(), "path"), std::nullopt);
        },
        fpd_client::kQueryAnswerSeconds);
  }

 private:
  FileProviderDomain domain_;
  std::shared_ptr<ServiceCalls> calls_;
};

}  // namespace

LinuxFileProviderManagers::LinuxFileProviderManagers() : calls_(std::make_shared<ServiceCalls>(kMaxCallsUnderWay)) {}

// As on macOS, a manager is handed out for any domain object; whether the
// domain is registered shows when its calls are answered.
std::shared_ptr<FileProviderManager> LinuxFileProviderManagers::managerForDomain(const FileProviderDomain& domain) {
  return std::make_shared<ServiceManager>(domain, calls_);
}

void LinuxFileProviderManagers::getDomains(DomainsCompletion completion) {
  exchange(*calls_, std::move(request(wire::control_ops::kGetDomains)).finish(),
           [completion = std::move(completion)](Result<wire::Message> answer) {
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
           },
           fpd_client::kQueryAnswerSeconds);
}

void LinuxFileProviderManagers::addDomain(const FileProviderDomain& domain, ErrorCompletion completion) {
  auto writer = request(wire::control_ops::kAddDomain);
  writer.key("domain")
      .beginObject()
      .field("identifier", domain.identifier)
      .field("displayName", domain.displayName)
      .field("userEnabled", domain.userEnabled)
      .endObject();
  exchange(*calls_, std::move(writer).finish(),
           [completion = std::move(completion)](Result<wire::Message> answer) { completion(errorOf(answer)); });
}

void LinuxFileProviderManagers::removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) {
  auto writer = request(wire::control_ops::kRemoveDomain);
  writer.field("domain", domain.identifier).key("mode").integer(mode);
  exchange(*calls_, std::move(writer).finish(), [completion = std::move(completion)](Result<wire::Message> answer) {
    if (!answer) return completion(std::nullopt, answer.error());
    completion(wire::bytes(answer->object(), "preserved"), std::nullopt);
  });
}

}  // namespace orvik
