#include "ui/pass_notice.h"

namespace kilnar {

std::optional<JobEnd> UpdateJobEnd(UpdateOutcome outcome, const std::string& status) {
  switch (outcome) {
    case UpdateOutcome::Stopped:
    case UpdateOutcome::LauncherRestarted:
      return std::nullopt;
    case UpdateOutcome::UpToDate:
      return JobEnd{FolderJob::Update, true, status};
    case UpdateOutcome::Failed:
    case UpdateOutcome::Unreachable:
    case UpdateOutcome::NotWritable:
    case UpdateOutcome::Refused:
      break;
  }
  return JobEnd{FolderJob::Update, false, status};
}

Notice JobEndNotice(const JobEnd& end) {
  struct Titles {
    std::string_view done, failed;
  };
  static constexpr Titles kTitles[] = {
      {kUpdateDoneSummary, kUpdateFailedSummary},
      {kCheckDoneSummary, kCheckFailedSummary},
      {kRepairDoneSummary, kRepairFailedSummary},
  };
  const Titles& titles = kTitles[static_cast<int>(end.job)];
  return Notice{std::string(Tr(end.ok ? titles.done : titles.failed)), end.status};
}

}  // namespace kilnar
