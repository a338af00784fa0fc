// The model manager over the real store and engine: a loopback server serves the generated test
// model and the voice-detector fixture into an empty models folder.
#include "app/models/model_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/system/system.h"
#include "common/log_capture.h"
#include "controller/doubles.h"
#include "home.h"

using namespace murel;
using namespace murel::app;
using namespace murel::app::testing;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class Server {
public:
    Server() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void serve(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }

private:
    httplib::Server server_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    int port_ = 0;
    std::thread thread_;
};

class Host final : public ModelHost {
public:
    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    std::optional<ModelInfo> model;
    std::string backend;
    std::vector<whisper::RecognizerPtr> sent;
    bool use_gpu() override { return true; }
    void set_graphics_card(std::optional<GraphicsCard>) override {}
    void set_model(ModelInfo m) override { model = std::move(m); }
    void set_backend(std::string label) override { backend = std::move(label); }
    std::uint64_t load_generation() override { return 1; }
    bool send_recognizer(whisper::RecognizerPtr r) override {
        sent.push_back(std::move(r));
        return true;
    }
    std::shared_ptr<Ui> ui() override { return recorder; }
};

struct Catalogue {
    std::string model_bytes = read_all(MUREL_TEST_MODEL);
    std::string detector_bytes = read_all(fs::path(MUREL_SHARED_FIXTURES) / "ggml-silero-v5.1.2.bin");
    std::string model_sha = sha256_file(MUREL_TEST_MODEL).value();
    std::string detector_sha = sha256_file(fs::path(MUREL_SHARED_FIXTURES) / "ggml-silero-v5.1.2.bin").value();
    ModelChoices choices() const {
        ModelChoices c;
        c.compact = ModelFile{"ggml-test-model.bin", model_sha, "test/models", std::string_view(revision), model_bytes.size(), true};
        c.full = c.compact;
        c.full.file = "ggml-test-model-full.bin";
        c.detector = ModelFile{DETECTOR_MODEL.file, detector_sha, "test/detector", std::string_view(revision),
                               detector_bytes.size(), false};
        return c;
    }
    std::string revision = std::string(40, 'a');
};

struct ManagerReal : ::testing::Test {
    test::TempHome home;
    Server server;
    Catalogue catalogue;
    ModelSources previous = model_sources();
    void SetUp() override { set_model_sources({server.base() + "/maker", server.base() + "/repo"}); }
    void TearDown() override { set_model_sources(previous); }
};

TEST_F(ManagerReal, FromAnEmptyFolderToReadyWithTheEngineHandedOver) {
    server.serve("/maker/ggml-test-model.bin", catalogue.model_bytes);
    server.serve("/repo/test/detector/resolve/" + catalogue.revision + "/" + std::string(DETECTOR_MODEL.file),
                 catalogue.detector_bytes);
    Host host;
    log::ScopedCapture logs;
    model_manager(host, 1, catalogue.choices(), default_engine_seam());

    ASSERT_EQ(host.sent.size(), 1u);
    ASSERT_TRUE(host.sent[0]);
    EXPECT_TRUE(host.backend.starts_with("CPU")) << host.backend;
    const auto statuses = host.recorder->statuses();
    ASSERT_GE(statuses.size(), 3u);
    const auto& first = std::get<StatusPreparing>(statuses.front());
    EXPECT_EQ(first.what, fmt::format("Downloading the speech model ({})", size_text(catalogue.model_bytes.size())));
    EXPECT_EQ(first.progress, 0.0f);
    EXPECT_EQ(std::get<StatusPreparing>(statuses[statuses.size() - 2]).what, "Loading the speech model");
    EXPECT_TRUE(std::holds_alternative<StatusReady>(statuses.back()));
    EXPECT_TRUE(model_ready(catalogue.choices().compact));
    EXPECT_TRUE(model_ready(catalogue.choices().detector));
    EXPECT_TRUE(logs->contains("speech detector loaded"));
    EXPECT_TRUE(logs->contains("ready for dictation"));
    ASSERT_TRUE(host.model);
    EXPECT_EQ(host.model->name, "Whisper large-v3-turbo, compact");

    // The handed-over engine recognises.
    const std::vector<float> silence(16000, 0.0f);
    EXPECT_TRUE(host.sent[0]->transcribe(silence, whisper::DecodeRequest{}, nullptr).has_value());
}

TEST_F(ManagerReal, ADamagedDownloadEndsInAnErrorStatus) {
    std::string damaged = catalogue.model_bytes;
    damaged[damaged.size() / 2] ^= 0x55;
    server.serve("/maker/ggml-test-model.bin", damaged);
    server.serve("/repo/test/models/resolve/" + catalogue.revision + "/ggml-test-model.bin", damaged);
    Host host;
    log::ScopedCapture logs;
    model_manager(host, 1, catalogue.choices(), default_engine_seam());
    EXPECT_TRUE(host.sent.empty());
    const auto statuses = host.recorder->statuses();
    const auto* error = std::get_if<StatusError>(&statuses.back());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, DownloadError::damaged().display() + ". Murel will retry on the next start");
    EXPECT_TRUE(logs->contains("model: " + DownloadError::damaged().display()));
    EXPECT_FALSE(fs::exists(model_path(catalogue.choices().compact)));
}

}  // namespace
