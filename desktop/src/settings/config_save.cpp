#include <filesystem>
#include <mutex>

#include "config/merge.hpp"
#include "config/secret_file.hpp"
#include "desktop/config_file.hpp"
#include "settings/settings_text.hpp"

namespace desktop {

base::Result<void> saveConfig(const Config& cfg) {
  // Two saves of the process must not merge against the same old file and
  // drop each other's result.
  static std::mutex saveMu;
  std::lock_guard lock(saveMu);

  auto path = configPath();
  if (!path) return base::fail(std::move(path.error()));
  const std::string dir = std::filesystem::path(*path).parent_path().string();
  if (auto made = config::MakeDirs(dir, 0700); !made) {
    return base::fail(detail::settingsError("cfg.mkdirFail", made.error()));
  }

  auto merged = config::MarshalMerged(*path, sealToken(cfg));
  if (!merged) return base::fail(std::move(merged.error()));
  // The old text is kept for the user when the merge could not make sense of it.
  if (merged->corrupt) backupConfigFile(*path);

  auto written = config::ReplaceFile(*path, merged->text, {.tempPattern = "config-*.tmp"});
  if (!written) {
    const base::Error& err = written.error();
    return base::fail(detail::settingsError("cfg.writeFail", err.cause() != nullptr ? *err.cause() : err));
  }
  return {};
}

}  // namespace desktop
