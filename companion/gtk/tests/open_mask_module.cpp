// A GTK module that starts one thread the way some libraries do (WebKit's
// JavaScript threads among them): with no signal blocked, whatever mask the
// program gave its own threads. Loaded into the real program through
// GTK_MODULES, so a test can send a signal to such a thread.
#include <gmodule.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* run(void*) {
  pthread_setname_np(pthread_self(), "open-mask");
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (;;) ::pause();
  return nullptr;
}

} // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(int*, char***) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run, nullptr) == 0) pthread_detach(thread);
}
