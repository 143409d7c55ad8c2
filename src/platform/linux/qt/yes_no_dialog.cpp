#include <QAbstractButton>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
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
  std::promise<int> answer;
  bool settled = false;
  QPointer<QMessageBox> box;

  void settle(int code) {
    if (settled) return;
    settled = true;
    answer.set_value(code);
  }
};

struct DialogHost {
  std::mutex mutex;
  QObject* receiver = nullptr;  // set while a loop runs
  std::thread::id ui_thread;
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
// above other windows and modal to the application.
QMessageBox* make_box(const QString& caption, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No);
  box->setDefaultButton(QMessageBox::Yes);
  box->setEscapeButton(QMessageBox::No);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box->setWindowModality(Qt::ApplicationModal);
  return box;
}

int answer_of(const QMessageBox& box) {
  const QAbstractButton* clicked = box.clickedButton();
  return clicked != nullptr && clicked == box.button(QMessageBox::Yes) ? dialog_answer_yes : dialog_answer_no;
}

void forget(const std::shared_ptr<PendingDialog>& dialog) {
  DialogHost& h = host();
  std::lock_guard lock(h.mutex);
  std::erase(h.pending, dialog);
}

// On the UI thread: shows the box without blocking; its answer settles the dialog.
void open_box(const std::shared_ptr<PendingDialog>& dialog, const QString& caption, const QString& text) {
  if (dialog->settled) return;
  QMessageBox* box = make_box(caption, text);
  dialog->box = box;
  QObject::connect(box, &QDialog::finished, box, [dialog, box](int) {
    dialog->settle(answer_of(*box));
    forget(dialog);
    box->deleteLater();
  });
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace

namespace qt {

void attach_dialog_host(QObject* receiver) {
  DialogHost& h = host();
  std::lock_guard lock(h.mutex);
  h.receiver = receiver;
  h.ui_thread = std::this_thread::get_id();
}

void detach_dialog_host() {
  std::vector<std::shared_ptr<PendingDialog>> left;
  {
    DialogHost& h = host();
    std::lock_guard lock(h.mutex);
    h.receiver = nullptr;
    left.swap(h.pending);
  }
  for (const auto& dialog : left) {
    if (dialog->box) delete dialog->box.data();
    dialog->settle(dialog_answer_failed);
  }
}

}  // namespace qt

int show_yes_no_dialog(std::string_view caption, std::string_view text) {
  DialogHost& h = host();
  std::unique_lock lock(h.mutex);
  if (h.receiver == nullptr) return dialog_answer_failed;

  if (std::this_thread::get_id() == h.ui_thread) {
    lock.unlock();
    std::unique_ptr<QMessageBox> box(make_box(from_utf8(caption), from_utf8(text)));
    box->exec();
    return answer_of(*box);
  }

  auto dialog = std::make_shared<PendingDialog>();
  std::future<int> answer = dialog->answer.get_future();
  h.pending.push_back(dialog);
  QMetaObject::invokeMethod(
      h.receiver, [dialog, caption = from_utf8(caption), text = from_utf8(text)] { open_box(dialog, caption, text); },
      Qt::QueuedConnection);
  lock.unlock();
  return answer.get();
}

}  // namespace nudgelet::platform::linux_backend
