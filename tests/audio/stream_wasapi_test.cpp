// The WASAPI capture stream's release mark over a scripted endpoint (run under Wine, no sound server
// needed): a capture thread held up in its data callback while the device records a tone into the
// endpoint buffer still hands over, after the release, everything recorded before it, and the
// release lies where that audio ends: the whole tone and the device's own latency before it, none of
// what was recorded later. The endpoint answers as Windows does (the padding of a shared capture
// stream is the next packet alone; the clock gives the device's position) and as Wine does (the
// padding is all the buffer holds; the capture clock is no position).
#include "audio/stream_wasapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace murel::audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr UINT32 kPacket = 480;         // 10 ms
constexpr UINT32 kCapacity = 3 * kPacket;  // the endpoint buffer: 30 ms
constexpr UINT32 kLatency = 240;        // the device's own delay: 5 ms
constexpr REFERENCE_TIME kLatencyTime = 50'000;

enum class Flavour { Windows, Wine };

// The device and its endpoint buffer, shared by the three interfaces. The test records packets (the
// device's clock runs `kLatency` frames ahead of the buffer); the capture thread reads them.
struct Endpoint {
    struct Packet {
        UINT64 position;
        std::vector<float> samples;
    };
    Flavour flavour = Flavour::Windows;
    HANDLE ready = nullptr;
    std::mutex lock;
    std::deque<Packet> buffer;
    UINT64 recorded = 0;  // frames that reached the buffer

    void record(UINT32 frames, float value) {
        {
            std::lock_guard held(lock);
            buffer.push_back({recorded, std::vector<float>(frames, value)});
            recorded += frames;
        }
        SetEvent(ready);
    }
};

// COM objects of the test's own: they live on its stack, longer than the stream that holds them.
template <class Interface>
class Fake : public Interface {
public:
    explicit Fake(Endpoint& endpoint) : endpoint_(endpoint) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

protected:
    Endpoint& endpoint_;
};

class FakeClient final : public Fake<IAudioClient> {
public:
    using Fake::Fake;
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME, const WAVEFORMATEX*,
                                         LPCGUID) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        *frames = kCapacity;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        *latency = kLatencyTime;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        std::lock_guard held(endpoint_.lock);
        *frames = 0;
        if (endpoint_.flavour == Flavour::Windows) {
            if (!endpoint_.buffer.empty()) *frames = static_cast<UINT32>(endpoint_.buffer.front().samples.size());
        } else {
            for (const auto& packet : endpoint_.buffer) *frames += static_cast<UINT32>(packet.samples.size());
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID, void**) override { return E_NOINTERFACE; }
};

class FakeCapture final : public Fake<IAudioCaptureClient> {
public:
    using Fake::Fake;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position, UINT64* qpc) override {
        std::lock_guard held(endpoint_.lock);
        if (endpoint_.buffer.empty()) {
            *frames = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        auto& packet = endpoint_.buffer.front();
        *data = reinterpret_cast<BYTE*>(packet.samples.data());
        *frames = static_cast<UINT32>(packet.samples.size());
        *flags = 0;
        if (position) *position = packet.position;
        if (qpc) *qpc = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override {
        std::lock_guard held(endpoint_.lock);
        if (!endpoint_.buffer.empty()) endpoint_.buffer.pop_front();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        std::lock_guard held(endpoint_.lock);
        *frames = endpoint_.buffer.empty() ? 0 : static_cast<UINT32>(endpoint_.buffer.front().samples.size());
        return S_OK;
    }
};

// Counts in bytes, as a shared-mode clock does.
class FakeClock final : public Fake<IAudioClock> {
public:
    using Fake::Fake;
    HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* frequency) override {
        *frequency = kRate * sizeof(float);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPosition(UINT64* position, UINT64* qpc) override {
        std::lock_guard held(endpoint_.lock);
        // Wine's capture clock counts what the client read less what the buffer holds, which goes
        // below zero once the buffer has overflowed.
        *position = endpoint_.flavour == Flavour::Windows ? (endpoint_.recorded + kLatency) * sizeof(float)
                                                          : static_cast<UINT64>(-10'584);
        if (qpc) *qpc = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override {
        *characteristics = 0;
        return S_OK;
    }
};

template <class Interface>
win::ComPtr<Interface> shared(Interface* object) {
    win::ComPtr<Interface> pointer;
    *pointer.put() = object;
    object->AddRef();
    return pointer;
}

TEST(WasapiStream, TheReleaseTakesInWhatTheEndpointHeldBehindACaptureThreadThatFellBehind) {
    for (Flavour flavour : {Flavour::Windows, Flavour::Wine}) {
        SCOPED_TRACE(flavour == Flavour::Windows ? "as Windows reports" : "as Wine reports");
        Endpoint endpoint;
        endpoint.flavour = flavour;
        endpoint.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(endpoint.ready, nullptr);
        FakeClient client(endpoint);
        FakeCapture capture(endpoint);
        FakeClock clock(endpoint);

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<float> got;
        std::vector<std::size_t> blocks;  // the size of each block handed over
        bool hold = false;
        bool holding = false;
        std::optional<std::size_t> reached_at;
        auto stream = make_wasapi_stream(
            shared<IAudioClient>(&client), shared<IAudioCaptureClient>(&capture), shared<IAudioClock>(&clock),
            endpoint.ready, sizeof(float), kRate,
            [&](std::span<const std::byte> bytes) {
                std::unique_lock lock(mutex);
                if (hold && !holding) {
                    holding = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return !hold; });
                }
                const std::size_t at = got.size();
                got.resize(at + bytes.size() / sizeof(float));
                std::memcpy(got.data() + at, bytes.data(), bytes.size());
                blocks.push_back(bytes.size() / sizeof(float));
                changed.notify_all();
            },
            [](StreamError) {});
        ASSERT_TRUE(stream->play());

        endpoint.record(kPacket, 0.0f);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return got.size() == kPacket; }));
            hold = true;
        }
        // The capture thread is held up in its callback; meanwhile the device records a tone of
        // three packets, which the endpoint buffer holds.
        endpoint.record(kPacket, 0.0f);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return holding; }));
        }
        for (int i = 0; i < 3; ++i) endpoint.record(kPacket, 0.5f);
        const std::size_t tone_end = 5 * kPacket;  // in what the callback is handed

        stream->mark_release([&] {
            std::lock_guard lock(mutex);
            reached_at = got.size();
            changed.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            EXPECT_FALSE(reached_at) << "reported while the endpoint still held what was recorded before it";
            hold = false;
            changed.notify_all();
            ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return got.size() >= tone_end; }));
        }
        // What the device records later: its first 5 ms were recorded before the release too.
        endpoint.record(kPacket, 0.25f);
        endpoint.record(kPacket, 0.25f);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return reached_at && got.size() == tone_end + 2 * kPacket; }));
        }
        stream.reset();  // stops the capture thread; no callback runs after this

        ASSERT_TRUE(reached_at);
        EXPECT_EQ(*reached_at, tone_end + kLatency) << "the release lies where the audio recorded before it ends";
        std::size_t tone_before = 0, tone_after = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] == 0.5f) (i < *reached_at ? tone_before : tone_after) += 1;
        EXPECT_EQ(tone_before, 3u * kPacket);
        EXPECT_EQ(tone_after, 0u);
        // The packet that holds the release was handed over in two parts, the release between them.
        ASSERT_GE(blocks.size(), 2u);
        EXPECT_EQ(blocks[blocks.size() - 3], std::size_t{kLatency});
        EXPECT_EQ(blocks[blocks.size() - 2], std::size_t{kPacket - kLatency});
    }
}

}  // namespace
}  // namespace murel::audio
