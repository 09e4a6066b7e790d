// The addon's calls into Node-API bind to whichever executable hosts it. The import library
// names the functions' module NODE.EXE, as Node's own .def files do; an executable of another
// name (a renamed node.exe, an embedder such as Electron) would make Windows look for a file
// NODE.EXE and fail to load the addon. So the imports are delay-loaded: the first call of each
// goes through the delay-load helper, and this hook answers its request for NODE.EXE with the
// running executable, which exports the functions whatever its name. Linked into the addon only.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// <delayimp.h> uses the types of <windows.h> and includes nothing itself.
#include <delayimp.h>

namespace {

FARPROC WINAPI load_host_hook(unsigned event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (lstrcmpiA(info->szDll, "NODE.EXE") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// The helper reads this variable before each load; defined here, it replaces the C runtime's
// empty one, and is set before any code of the addon runs.
PfnDliHook __pfnDliNotifyHook2 = load_host_hook;  // C linkage, as <delayimp.h> declares it
