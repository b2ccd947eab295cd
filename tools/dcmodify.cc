// dcmodify: the toolkit's dcmodify with the option it lacks:
//
//   -eg "(gggg,CREATOR)"   erase the private block that CREATOR reserves in
//                          group gggg, its creator element included
//
// Every -eg is done on the file (the last argument) first, through a copy
// that replaces it; the rest of the command line then goes to the
// toolkit's dcmodify. The exit status is that of the toolkit's dcmodify,
// or 1 when an -eg cannot be done.

#include "dcmtk/config/osconfig.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "tools/dicomtool.h"

namespace {

constexpr char kTool[] = "dcmodify";

// "(gggg,CREATOR)" into its group and creator.
bool parseBlock(const std::string &arg, Uint16 *group, std::string *creator) {
  if (arg.size() < 8 || arg.front() != '(' || arg.back() != ')' || arg[5] != ',') return false;
  char *end = nullptr;
  const std::string hex = arg.substr(1, 4);
  const unsigned long g = strtoul(hex.c_str(), &end, 16);
  // Only odd groups hold private blocks.
  if (*end || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || (g & 1) == 0 || g < 9)
    return false;
  *group = static_cast<Uint16>(g);
  *creator = arg.substr(6, arg.size() - 7);
  return !creator->empty();
}

// Erases each block whose creator element (gggg,0010-00FF) at the top
// level holds the creator text, with the creator element.
void eraseBlocks(DcmDataset *dataset, Uint16 group, const std::string &creator) {
  for (Uint16 block = 0x10; block <= 0xFF; ++block) {
    OFString holder;
    if (dataset->findAndGetOFString(DcmTagKey(group, block), holder).bad() || holder != creator.c_str()) continue;
    for (Uint16 offset = 0; offset <= 0xFF; ++offset)
      dataset->findAndDeleteElement(DcmTagKey(group, static_cast<Uint16>((block << 8) | offset)));
    dataset->findAndDeleteElement(DcmTagKey(group, block));
  }
}

int eraseAll(const std::string &path, const std::vector<std::pair<Uint16, std::string>> &blocks) {
  DcmFileFormat file;
  if (!dicomtool::load(file, path)) return dicomtool::fail(kTool, "cannot read " + path);
  for (const auto &b : blocks) eraseBlocks(file.getDataset(), b.first, b.second);
  // Written beside the file and renamed over it: the file's own large
  // values are read from it while the copy is written.
  const std::string copy = path + "." + std::to_string(getpid()) + ".TMP";
  const OFCondition status = file.saveFile(copy.c_str(), file.getDataset()->getOriginalXfer());
  if (status.bad() || rename(copy.c_str(), path.c_str()) != 0) {
    unlink(copy.c_str());
    return dicomtool::fail(kTool, "cannot rewrite " + path);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  dicomtool::startValueFreeLog();
  std::vector<std::string> rest = {"/usr/bin/dcmodify"};
  std::vector<std::pair<Uint16, std::string>> blocks;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "-eg") {
      rest.push_back(arg);
      continue;
    }
    Uint16 group = 0;
    std::string creator;
    if (i + 1 >= argc || !parseBlock(argv[++i], &group, &creator))
      return dicomtool::fail(kTool, "-eg needs a private block as \"(gggg,CREATOR)\"");
    blocks.emplace_back(group, creator);
  }
  if (!blocks.empty()) {
    if (rest.size() < 2) return dicomtool::fail(kTool, "no file to modify");
    if (eraseAll(rest.back(), blocks) != 0) return 1;
  }
  return dicomtool::runToolkit(rest);
}
