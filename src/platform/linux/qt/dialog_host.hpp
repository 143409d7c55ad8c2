#pragma once
// The yes/no dialogs asked for from other threads are shown by the running event loop on the UI
// thread; the loop makes itself their host while it runs. Dialogs asked for before it runs wait
// for it. When it ends, dialogs still open or not yet shown are closed and answered "could not
// be shown".

class QObject;

namespace nudgelet::platform::linux_backend::qt {

// Called on the UI thread by a new loop: dialogs asked for from now on wait until it runs.
void expect_dialog_host();
// Called on the UI thread by the loop as it starts; `receiver` lives on that thread.
void attach_dialog_host(QObject* receiver);
// Called on the UI thread by the loop as it ends.
void detach_dialog_host();

}  // namespace nudgelet::platform::linux_backend::qt
