// The settings of jemalloc, the Linux program's malloc (and its bench server's), read when it
// starts; MALLOC_CONF in the environment still overrides them.
//
// background_thread: memory freed is given back to the system by jemalloc's own threads as it
// decays (over about 10 s). Without them it is given back only while the process allocates more:
// after a burst of connections the freed memory of all of them stayed resident for as long as the
// program then idled.
extern "C" {
// The name and type are jemalloc's; a definition in the program takes the place of its default.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
