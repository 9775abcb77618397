// The desktop program's entry. The Qt program folder of a packaged build is
// set up before the application object exists (a no-op elsewhere).
#include "korvel/app/startup.hpp"
#include "korvel/runtime.hpp"

int main(int argc, char** argv) {
  korvel::configure_bundled_qt_dll_path(korvel::running_packaged(), korvel::bundle_root());
  return korvel::app::main(argc, argv);
}
