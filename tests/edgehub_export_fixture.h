// The fixture of the export tests: passes of the export watcher run in the
// test's thread against the local cloud receiver, files put into the
// export tree, and the uploads the receiver stored.
#pragma once

#include <memory>
#include <set>

#include "edgehub/road/export.h"
#include "edgehub_processing_fixture.h"

// The SOP Instance UID of putImage's images unless another is given.
constexpr const char kImageUid[] = "1.2.826.0.1.3680043.2.1143.77.1";

class ExportPassTest : public ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    context.config = &config;
    context.state = &state;
    store = tmp / "store";
    fs::create_directories(store);
  }

  // One pass as the supervisor's pass number 1; work (its alive stamp)
  // may be the test's.
  void runPass(std::shared_ptr<platform::SupervisedWork> work = std::make_shared<platform::SupervisedWork>()) {
    work->context = &context;
    work->currentPass = 1;
    platform::WorkerPass p(work, 1, exportIteration);
    exportIteration(p);
  }

  // A file of the export tree, old enough not to delay the pass.
  std::string put(const std::string &name, const std::string &content = "plain text") {
    const std::string path = exportDir + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    putFile(path, content);
    setAge(path, 100);
    return path;
  }
  // An ultrasound image (makeImage) of the export tree; extra is dump text.
  std::string putImage(const std::string &name, const std::string &uid = kImageUid, const std::string &extra = "") {
    const std::string path = exportDir + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(makeImage(path, "(0008,0060) CS [US]\n" + extra, "1.2.840.10008.5.1.4.1.1.6.1", uid));
    setAge(path, 100);
    return path;
  }

  // The uploads the receiver stored, without their header files.
  std::set<std::string> stored() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(store)) {
      std::string n = e.path().filename().string();
      if (n.size() < 7 || n.compare(n.size() - 7, 7, ".header") != 0) out.insert(n);
    }
    return out;
  }
  std::string header(const std::string &name) const { return getFile(store + "/" + name + ".header"); }

  ExportContext context;
  std::string store;
};
