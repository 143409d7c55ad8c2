#include <QAbstractButton>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_integration.hpp"
#include "platform/linux/desktop_backend.hpp"
#include "platform/linux/qt/dialog_host.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

// One dialog asked for by another thread. Everything but the future is used on the UI thread.
struct PendingDialog {
  QString caption;
  QString text;
  bool notice = false;  // one OK button instead of Yes and No
  std::promise<Answer> answer;
  bool settled = false;
  QPointer<QMessageBox> box;

  void settle(Answer given) {
    if (settled) return;
    settled = true;
    answer.set_value(given);
  }
};

// Until the first loop of the process runs, a loop is on its way: the server starts before it,
// and a dialog asked for meanwhile waits to be shown. Once a loop has ended, nobody shows one
// until another loop is made.
enum class HostState { AwaitingLoop, Running, Ended };

struct DialogHost {
  std::mutex mutex;
  HostState state = HostState::AwaitingLoop;
  QObject* receiver = nullptr;  // set while a loop runs
  std::optional<std::thread::id> ui_thread;
  std::vector<std::shared_ptr<PendingDialog>> pending;
};

DialogHost& host() {
  static DialogHost instance;
  return instance;
}

QString from_utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A warning box with Yes (the default, also Return) and No (also Escape and closing the window),
// above other windows; a notice has OK alone (Return, Escape and closing the window alike).
QMessageBox* make_box(const QString& caption, const QString& text, bool notice) {
  if (notice) {
    auto* box = new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
  }
  auto* box = new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No);
  box->setDefaultButton(QMessageBox::Yes);
  box->setEscapeButton(QMessageBox::No);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return box;
}

// A notice that was shown and closed counts as Yes.
Answer answer_of(const QMessageBox& box, bool notice) {
  if (notice) return Answer::Yes;
  const QAbstractButton* clicked = box.clickedButton();
  return clicked != nullptr && clicked == box.button(QMessageBox::Yes) ? Answer::Yes : Answer::No;
}

void forget(const std::shared_ptr<PendingDialog>& dialog) {
  DialogHost& h = host();
  std::lock_guard lock(h.mutex);
  std::erase(h.pending, dialog);
}

// On the UI thread: shows the box without blocking; its answer settles the dialog. The box
// blocks only the thread that asked for it: the tray icon, its menu and the popup go on taking
// input while it waits.
void open_box(const std::shared_ptr<PendingDialog>& dialog) {
  if (dialog->settled || dialog->box) return;
  QMessageBox* box = make_box(dialog->caption, dialog->text, dialog->notice);
  box->setWindowModality(Qt::NonModal);
  dialog->box = box;
  QObject::connect(box, &QDialog::finished, box, [dialog, box](int) {
    dialog->settle(answer_of(*box, dialog->notice));
    forget(dialog);
    box->deleteLater();
  });
  box->show();
  box->raise();
  box->activateWindow();
}

// Called with the host's lock held.
void post_open(QObject* receiver, std::shared_ptr<PendingDialog> dialog) {
  QMetaObject::invokeMethod(receiver, [dialog = std::move(dialog)] { open_box(dialog); }, Qt::QueuedConnection);
}

}  // namespace

namespace qt {

void expect_dialog_host() {
  DialogHost& h = host();
  std::lock_guard lock(h.mutex);
  if (h.state == HostState::Ended) h.state = HostState::AwaitingLoop;
  h.ui_thread = std::this_thread::get_id();
}

void attach_dialog_host(QObject* receiver) {
  DialogHost& h = host();
  std::lock_guard lock(h.mutex);
  h.state = HostState::Running;
  h.receiver = receiver;
  h.ui_thread = std::this_thread::get_id();
  for (const auto& dialog : h.pending) post_open(receiver, dialog);  // asked for before the loop ran
}

void detach_dialog_host() {
  std::vector<std::shared_ptr<PendingDialog>> left;
  {
    DialogHost& h = host();
    std::lock_guard lock(h.mutex);
    h.state = HostState::Ended;
    h.receiver = nullptr;
    left.swap(h.pending);
  }
  for (const auto& dialog : left) {
    if (dialog->box) delete dialog->box.data();
    dialog->settle(Answer::NotShown);
  }
}

}  // namespace qt

namespace {

Answer show_dialog(std::string_view caption, std::string_view text, bool notice) {
  DialogHost& h = host();
  std::unique_lock lock(h.mutex);
  if (h.state == HostState::Ended) return Answer::NotShown;
  const bool on_ui_thread = h.ui_thread == std::this_thread::get_id();

  if (on_ui_thread) {
    // The loop's own thread cannot wait for itself.
    if (h.state != HostState::Running) return Answer::NotShown;
    lock.unlock();
    // The UI thread waits in the box as its handler does; other events wait with it.
    std::unique_ptr<QMessageBox> box(make_box(from_utf8(caption), from_utf8(text), notice));
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    return answer_of(*box, notice);
  }

  auto dialog = std::make_shared<PendingDialog>();
  dialog->caption = from_utf8(caption);
  dialog->text = from_utf8(text);
  dialog->notice = notice;
  std::future<Answer> answer = dialog->answer.get_future();
  h.pending.push_back(dialog);
  if (h.state == HostState::Running) post_open(h.receiver, dialog);
  lock.unlock();
  return answer.get();
}

}  // namespace

Answer show_yes_no_dialog(std::string_view caption, std::string_view text) {
  return show_dialog(caption, text, false);
}

Answer show_notice_dialog(std::string_view caption, std::string_view text) { return show_dialog(caption, text, true); }

std::size_t dialogs_waiting() {
  DialogHost& h = host();
  std::lock_guard lock(h.mutex);
  return h.pending.size();
}

}  // namespace nudgelet::platform::linux_backend
