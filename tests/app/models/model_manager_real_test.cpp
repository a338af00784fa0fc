// The model manager over the real store and engine: a loopback server serves the generated test
// model and the voice-detector fixture into an empty models folder.
#include "app/models/model_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/system/system.h"
#include "common/log_capture.h"
#include "controller/doubles.h"
#include "home.h"
#include "test_engine.h"
#include "test_paths.h"

using namespace murel;
using namespace murel::app;
using namespace murel::app::testing;
namespace fs = std::filesystem;

namespace {

fs::path model_path_of(const ModelFile& entry) { return model_path(entry); }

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
            requests_.push_back(req.path);
            // A first request (no range) of a stalled file stops after `stall_at_` bytes until
            // released or until the client goes away; a resumed request is served at once. The
            // stalled answer trickles a byte every 250 ms, as a server that has nearly stopped
            // does: slow enough to be stuck, too fast for the client's low-speed limit, so only
            // its caller can end the transfer.
            if (req.path == stalled_ && !req.has_header("Range")) {
                auto body = std::make_shared<std::string>(it->second);
                const std::size_t stall_at = stall_at_;
                auto trickled = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
                res.set_content_provider(body->size(), "application/octet-stream",
                                         [this, body, stall_at, trickled](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset >= stall_at && !released_.load()) {
                                                 const auto now = std::chrono::steady_clock::now();
                                                 if (now - *trickled >= std::chrono::milliseconds(250) && offset + 1 < body->size()) {
                                                     *trickled = now;
                                                     return sink.write(body->data() + offset, 1);
                                                 }
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                 return sink.is_writable();
                                             }
                                             const std::size_t end = offset < stall_at ? stall_at : body->size();
                                             const std::size_t piece = std::min<std::size_t>(end - offset, 65536);
                                             return sink.write(body->data() + offset, piece);
                                         });
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Server() {
        released_ = true;
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void serve(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }
    void stall(const std::string& path, std::size_t at) {
        std::lock_guard lock(mutex_);
        stalled_ = path;
        stall_at_ = at;
    }
    void release() { released_ = true; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requests_;
    std::string stalled_;
    std::size_t stall_at_ = 0;
    std::atomic<bool> released_{false};
    int port_ = 0;
    std::thread thread_;
};

class Host final : public ModelHost {
public:
    Host() = default;
    Host(std::shared_ptr<RecordingUi> ui, std::atomic<std::uint64_t>* generation) : recorder(std::move(ui)), shared_generation(generation) {}
    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    std::atomic<std::uint64_t>* shared_generation = nullptr;
    std::optional<ModelInfo> model;
    std::string backend;
    std::vector<whisper::RecognizerPtr> sent;
    bool use_gpu() override { return true; }
    void set_graphics_card(std::optional<GraphicsCard>) override {}
    void set_model(ModelInfo m) override { model = std::move(m); }
    void set_backend(std::string label) override { backend = std::move(label); }
    std::uint64_t load_generation() override { return shared_generation ? shared_generation->load() : 1; }
    bool send_recognizer(whisper::RecognizerPtr r) override {
        sent.push_back(std::move(r));
        return true;
    }
    std::shared_ptr<Ui> ui() override { return recorder; }
};

struct Catalogue {
    std::string model_bytes = read_all(murel::test::test_model());
    std::string detector_bytes = read_all(fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin");
    std::string model_sha = sha256_file(murel::test::test_model()).value();
    std::string detector_sha = sha256_file(fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin").value();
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
    // The program's own seam, its engine loaded with one recognition thread (test_engine.h says why).
    static EngineSeam engine_seam() {
        EngineSeam seam = default_engine_seam();
        seam.load_engine = [](const fs::path& path, bool cpu_only) { return test::load_test_engine(path, cpu_only); };
        return seam;
    }
};

TEST_F(ManagerReal, FromAnEmptyFolderToReadyWithTheEngineHandedOver) {
    server.serve("/maker/ggml-test-model.bin", catalogue.model_bytes);
    server.serve("/repo/test/detector/resolve/" + catalogue.revision + "/" + std::string(DETECTOR_MODEL.file),
                 catalogue.detector_bytes);
    Host host;
    log::ScopedCapture logs;
    model_manager(host, 1, catalogue.choices(), engine_seam());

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
    model_manager(host, 1, catalogue.choices(), engine_seam());
    EXPECT_TRUE(host.sent.empty());
    const auto statuses = host.recorder->statuses();
    const auto* error = std::get_if<StatusError>(&statuses.back());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, DownloadError::damaged().display() + ". Murel will retry on the next start");
    EXPECT_TRUE(logs->contains("model: " + DownloadError::damaged().display()));
    EXPECT_FALSE(fs::exists(model_path(catalogue.choices().compact)));
}

// The switch is turned while the first download runs and the new run needs the same file: the
// new run stops the old one and goes on from what it downloaded, so the status always shows the
// real progress (never "0%" again), and only the new run's engine is handed over.
TEST_F(ManagerReal, ANewerRunTakesTheDownloadOverWithItsProgress) {
    const std::string model_path = "/maker/ggml-test-model.bin";
    server.serve(model_path, catalogue.model_bytes);
    constexpr std::size_t kStallAt = 4 << 20;  // whole 1 MiB blocks: all of it reaches the partial file
    ASSERT_GT(catalogue.model_bytes.size(), kStallAt);
    server.stall(model_path, kStallAt);
    server.serve("/repo/test/detector/resolve/" + catalogue.revision + "/" + std::string(DETECTOR_MODEL.file),
                 catalogue.detector_bytes);
    auto ui = std::make_shared<RecordingUi>();
    std::atomic<std::uint64_t> generation{1};
    Host older(ui, &generation);
    Host newer(ui, &generation);
    log::ScopedCapture logs;

    std::thread first([&] { model_manager(older, 1, catalogue.choices(), engine_seam()); });
    // Until the first run has the part before the stall on disk.
    const auto entry = catalogue.choices().compact;
    for (int i = 0; i < 30000 && partial_bytes(entry) < kStallAt; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (partial_bytes(entry) < kStallAt) {
        server.release();
        first.join();
        FAIL() << "the first run never reached the stall";
    }
    const float at_flip = static_cast<float>(kStallAt) / static_cast<float>(catalogue.model_bytes.size());
    const std::size_t before_flip = ui->statuses().size();

    generation = 2;
    // The newer run stops the stalled transfer instead of waiting for it: it finishes while the
    // server still stalls. Waiting for the stalled one would never end (the trickle keeps the
    // client's low-speed limit from ending it), so a generous limit tells the two apart.
    std::promise<void> second_done;
    auto second_ended = second_done.get_future();
    std::thread second([&] {
        model_manager(newer, 2, catalogue.choices(), engine_seam());
        second_done.set_value();
    });
    const bool took_over = second_ended.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    server.release();
    second.join();
    first.join();
    ASSERT_TRUE(took_over) << "the newer run waited for the stalled download";

    const auto statuses = ui->statuses();
    ASSERT_GT(statuses.size(), before_flip);
    // The first thing shown after the switch is where the download stands, not 0 %.
    const auto* resumed = std::get_if<StatusPreparing>(&statuses[before_flip]);
    ASSERT_TRUE(resumed && resumed->progress);
    EXPECT_NEAR(*resumed->progress, at_flip, 0.001f);
    for (std::size_t i = before_flip; i < statuses.size(); ++i) {
        if (auto* p = std::get_if<StatusPreparing>(&statuses[i]); p && p->progress) {
            EXPECT_GE(*p->progress, at_flip - 0.001f) << "status " << i << ": " << p->what;
        }
    }
    EXPECT_TRUE(std::holds_alternative<StatusReady>(statuses.back()));
    EXPECT_TRUE(older.sent.empty());
    ASSERT_EQ(newer.sent.size(), 1u);
    EXPECT_TRUE(logs->contains("model load replaced by a newer one"));
    EXPECT_TRUE(model_ready(entry));
}

// A model damaged after it was proven (same size, marker still there) is refused by the engine,
// checked again, removed with its marker and downloaded again by the same run, which then loads it.
TEST_F(ManagerReal, ADamagedProvenModelIsDownloadedAgainInTheSameRun) {
    const std::string model_path = "/maker/ggml-test-model.bin";
    server.serve(model_path, catalogue.model_bytes);
    server.serve("/repo/test/detector/resolve/" + catalogue.revision + "/" + std::string(DETECTOR_MODEL.file),
                 catalogue.detector_bytes);
    const auto entry = catalogue.choices().compact;
    {
        Host host;
        model_manager(host, 1, catalogue.choices(), engine_seam());
        ASSERT_EQ(host.sent.size(), 1u);
    }
    {
        std::fstream file(model_path_of(entry), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file.write("XXXX", 4);  // the magic number is gone; the size is the same
    }
    ASSERT_TRUE(model_ready(entry));
    const auto requests_before = server.requests().size();
    Host host;
    log::ScopedCapture logs;
    model_manager(host, 1, catalogue.choices(), engine_seam());
    ASSERT_EQ(host.sent.size(), 1u);
    const auto statuses = host.recorder->statuses();
    EXPECT_TRUE(std::holds_alternative<StatusReady>(statuses.back()));
    for (const auto& status : statuses) EXPECT_FALSE(std::holds_alternative<StatusError>(status));
    EXPECT_TRUE(logs->contains("the speech model was damaged; downloading it again"));
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), requests_before);
    EXPECT_EQ(requests[requests_before], model_path);
    EXPECT_EQ(read_all(model_path_of(entry)), catalogue.model_bytes);
    EXPECT_TRUE(model_ready(entry));
}

}  // namespace
