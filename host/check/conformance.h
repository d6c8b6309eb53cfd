// The host conformance check: runs the contract between the extension and a
// host against any host listening on a socket, one named check at a time.
#pragma once

#include <string>
#include <vector>

namespace orvik::host {

struct ConformanceOptions {
  std::string socketPath;
  // The container's staging directory, where the check puts the files its
  // creations and modifications carry, as the extension does.
  std::string upDirectory;
  // Whether the host hands out tokens ("auth") and checks them.
  bool expectToken = true;
  int timeoutSeconds = 30;
  // How long a request may wait for its answer while another connection is
  // open and silent.
  int concurrencySeconds = 5;
  // Files made for the paging check; more than one page of the host's makes
  // the check meaningful.
  int pagingItems = 12;
  // The host's store is full (its operator filled it): instead of the
  // contract's other checks, check what a full store answers.
  bool fullStore = false;
};

struct CheckResult {
  std::string name;
  bool passed = false;
  std::string detail;  // why it failed, or a note
};

// Runs every check in order, inside a folder of its own in the root that it
// deletes at the end (with fullStore, the framing and token checks and those
// of a full store, which make nothing). Never throws; a host that does not
// answer fails checks.
[[nodiscard]] std::vector<CheckResult> runConformance(const ConformanceOptions& options);

}  // namespace orvik::host
