#pragma once
// The yes/no dialogs asked for from other threads are shown by the running event loop on the UI
// thread; the loop makes itself their host while it runs. When it ends, dialogs still open or
// not yet shown are closed and answered "could not be shown".

class QObject;

namespace nudgelet::platform::linux_backend::qt {

// Called on the UI thread by the loop as it starts; `receiver` lives on that thread.
void attach_dialog_host(QObject* receiver);
// Called on the UI thread by the loop as it ends.
void detach_dialog_host();

}  // namespace nudgelet::platform::linux_backend::qt
