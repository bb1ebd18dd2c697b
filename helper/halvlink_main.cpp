// halvlink, the tunnel helper: installed set-user-ID root and started by the client.
#include "helper/provider/hvx_helper_entry.h"

int main(int argc, char** argv) {
  return hvx_helper_main(argc, argv);
}
