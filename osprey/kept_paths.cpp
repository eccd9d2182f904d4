// The rule that keeps the server's own files out of what it serves and
// writes: the one check behind the start and the administration API.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"
#include "ravlink.h"

namespace osprey {

namespace {

namespace fs = std::filesystem;

bool covers(const fs::path& root, const fs::path& path) {
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

struct ServedFolder {
  std::string key;  // the setting that serves it, for the refusal
  fs::path path;
};

// Every folder the configuration serves files from: the document root, and
// the url_rewrites targets the server maps URIs under ("/prefix=folder" and
// "@host=folder"; port redirects and http(s):// proxy targets serve no file).
std::vector<ServedFolder> servedFolders(const ConfiguredPaths& paths) {
  std::vector<ServedFolder> folders{{"document_root", finalPath(paths.documentRoot)}};
  nev_slice key, value;
  for (const char* rest = paths.urlRewrites.c_str(); (rest = nev_next_list_entry(rest, &key, &value)) != nullptr;) {
    if (key.len == 0 || value.len == 0 || key.p[0] == '%') continue;
    if (nev_http_is_proxy_target(value)) continue;
    folders.push_back({"url_rewrites", finalPath(std::string(value.p, value.len))});
  }
  return folders;
}

std::string programFolder() {
  std::error_code failed;
  const fs::path program = fs::read_symlink("/proc/self/exe", failed);
  return failed ? std::string(".") : program.parent_path().string();
}

// The logs the server writes: the host's ("<program>.log" in the working
// folder) and the plug-in's verbose log (the traffic trace has a rule of its own).
std::vector<fs::path> logFiles() {
  std::error_code failed;
  const fs::path program = fs::read_symlink("/proc/self/exe", failed);
  std::vector<fs::path> logs{finalPath("osprey.log")};
  if (!failed) logs.push_back(finalPath(program.stem().string() + ".log"));
  return logs;
}

}  // namespace

std::filesystem::path finalPath(const std::string& path) {
  std::error_code ignored;
  return fs::weakly_canonical(fs::absolute(path, ignored), ignored);
}

std::string keptPathsProblem(const ConfiguredPaths& paths, const std::string& configFolder) {
  const std::vector<ServedFolder> served = servedFolders(paths);
  const struct {
    fs::path path;
    bool insideToo;  // a folder inside it is refused as well
    const char* what;
  } kept[] = {
      {finalPath(configFolder), true, "the configuration folder"},
      {finalPath(rlDataRoot()), true, "the database data"},
      {finalPath(programFolder()), false, "the program's folder"},
  };
  for (const ServedFolder& root : served) {
    for (const auto& folder : kept)
      if (covers(root.path, folder.path) || (folder.insideToo && covers(folder.path, root.path)))
        return root.key + " would serve " + folder.what;
    // The process's own view of the system: its links lead to every file it
    // has open and to its working folder.
    for (const char* system : {"/proc", "/dev", "/sys"})
      if (covers(system, root.path) || covers(root.path, system))
        return root.key + " would serve the system's process files (" + system + ")";
    for (const fs::path& log : logFiles())
      if (covers(root.path, log)) return root.key + " would serve a log file (" + log.string() + ")";
  }
  if (!paths.hexdumpFile.empty() && paths.hexdumpFile != "-" && paths.hexdumpFile != "--") {
    const fs::path dump = finalPath(paths.hexdumpFile);
    for (const ServedFolder& root : served)
      if (covers(root.path, dump)) return "hexdump_file would lie in a folder " + root.key + " serves";
    for (const auto& folder : kept)
      if (folder.insideToo && covers(folder.path, dump)) return std::string("hexdump_file would lie in ") + folder.what;
  }
  return "";
}

}  // namespace osprey
