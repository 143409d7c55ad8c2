#pragma once
// The configuration file as this program last read or wrote it, shared by the housekeeping's
// watch (main thread) and every action that saves the configuration (the tray's actions, and the
// approval prompt on a thread of its own), so that neither undoes an edit the other has not seen:
// the watch reloads a changed file, and a save first takes in an edit that the watch has not
// reloaded yet. The file is told by its stamp (time at the file system's resolution, size,
// identity), and no write replaces a version of it that this program has not read. A file caught
// half-written (empty or damaged text) is only acted on once it has kept its stamp for
// damaged_file_patience; until then it is read again at every tick. A file that another program
// holds open without sharing it is not damaged: it is read again at every tick until it can be.
// A save while the file has not settled so changes memory at once and writes the change on top
// of the file's text once that can be read (or reset, once the patience is over).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.hpp"
#include "shell/housekeeping.hpp"
#include "shell/tray_config.hpp"
#include "state/app_config.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

// Two ticks: an editor that saves in place writes its text well within them.
inline constexpr support::Duration damaged_file_patience = std::chrono::seconds(2);

// A change a saving action makes to the configuration, under its lock.
using ConfigChange = std::function<support::Status(state::AppConfig&)>;

class ConfigWatch {
 public:
  // The file in `data_dir`, last seen at `config_mtime` (the start-up load's write of it).
  ConfigWatch(const platform::Platform& platform, std::filesystem::path data_dir, state::SharedConfig config,
              ConfigFileTime config_mtime, std::shared_ptr<const support::Clock> clock = support::steady_clock());

  // The start-up load could not read the file (another program held it): the next calls read it,
  // whatever its stamp, until they can.
  void read_file_when_free();

  // The housekeeping's step: when the file's stamp differs from the one last seen, records the
  // new one (that of the load's own write back), loads the file and, when it differs from the
  // configuration in memory, puts it in place and keeps the start-up registration in line. A
  // file whose text is damaged is left alone until it has kept its stamp for
  // damaged_file_patience; only then does the load reset it. A file held by another program is
  // left alone and read again at the next call; so is one that changed while it was loaded. A
  // change saved while the file had not settled is applied on top of what is loaded and written.
  // Also hands over what saves have taken in since the last call. None when nothing changed; the
  // first failure otherwise. A load that failed for a transient reason (no descriptors or memory
  // left) leaves the stamp as it was, so the next call tries again.
  support::Result<std::optional<ConfigReload>> reload_changed();

  // Every save of the configuration: an edit of the file that the watch has not reloaded yet is
  // taken in first (through the same reload), then `change` is applied to the configuration in
  // memory and the result is saved, over the version of the file just read only. When that reload
  // fails, nothing is changed or saved. While the file has not settled (damaged within its
  // patience, held by another program, or changed right before the replace) the change stays in
  // memory and is written by a later reload, on top of the file's new text. The reload asks
  // `store` for a token kept there (by default the platform's): an action that has its own
  // session passes it, so that a store that does not answer is waited for once per action.
  support::Status save(const ConfigChange& change, platform::CredentialStore* store = nullptr);

  ConfigFileTime config_mtime() const;

 private:
  // The file's stamp when its text was found damaged, and since when it has been so.
  struct DamagedFile {
    ConfigFileTime stamp;
    support::Instant since;
  };
  // Saved changes not written yet: memory before the first of them, and after the last.
  struct DeferredChange {
    state::AppConfig before;
    state::AppConfig after;
  };

  support::Result<std::optional<ConfigReload>> reload_locked(platform::CredentialStore& store);
  void defer(const state::AppConfig& before, const state::AppConfig& after);

  platform::Platform platform_;
  std::filesystem::path data_dir_;
  state::SharedConfig config_;
  std::shared_ptr<const support::Clock> clock_;

  mutable std::mutex mutex_;  // taken before the configuration's lock, never after it
  ConfigFileTime config_mtime_;
  bool read_again_ = false;  // read at the next call whatever the stamp: held, or a change waits
  std::optional<DamagedFile> damaged_;
  std::optional<DeferredChange> deferred_;
  std::optional<ConfigReload> taken_in_;  // reloaded by a save, not yet handed over
};

}  // namespace nudgelet::shell
