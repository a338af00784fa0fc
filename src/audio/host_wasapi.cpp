// The audio device layer over WASAPI and the Core Audio device enumerator.
#include "audio/com_win32.h"
#include "audio/host.h"
#include "audio/stream_wasapi.h"
#include "common/utf.h"

#include <windows.h>
// The device property keys are defined here (selectany): no import library carries them. The
// sample-format identifiers come from ksuser.
#include <initguid.h>
#include <audioclient.h>
#include <avrt.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace murel::audio {

namespace {

using win::ComPtr;
using win::hresult_text;
using win::join_mta;

// Not in every SDK's headers: the device's enumerator (PKEY_Device_EnumeratorName).
const PROPERTYKEY kEnumeratorName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 24};
// Jack subtypes of digital display connections.
constexpr const wchar_t* kHdmiJack = L"{D1B9CC2A-F519-417F-91C9-55FA65481001}";
// Compared case-insensitively with the endpoint's jack subtype string in description(), so the
// letter case of the stored property does not matter.
constexpr const wchar_t* kDisplayPortJack = L"{E47E4031-3EA6-418D-8F9B-B73843CCBA97}";

// EndpointFormFactor values.
enum : UINT {
    // A form factor of 0 gives a Network interface only when none of the earlier checks in
    // description() matched: virtual enumerator, line level, S/PDIF, display device or a display
    // jack.
    kRemoteNetworkDevice = 0,
    kSpeakers = 1,
    kLineLevel = 2,
    kHeadphones = 3,
    kMicrophone = 4,
    kHeadset = 5,
    kHandset = 6,
    kUnknownDigitalPassthrough = 7,
    kSpdif = 8,
    kDigitalAudioDisplayDevice = 9,
};

// Owns one PROPVARIANT. It starts empty so GetValue can fill it, and it is cleared on scope exit,
// which frees any string GetValue allocated. That is why string_property copies the text into a
// std::wstring before returning.
class PropVariant {
public:
    PropVariant() { PropVariantInit(&value); }
    ~PropVariant() { PropVariantClear(&value); }
    PROPVARIANT value;
};

// Creates the Core Audio device enumerator through COM, so the calling thread must already be in
// an apartment; every caller here calls join_mta first. On failure the pointer comes back empty,
// and the HRESULT is stored in `result` when one is passed, for the error text.
ComPtr<IMMDeviceEnumerator> make_enumerator(HRESULT* result = nullptr) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  enumerator.put_void());
    if (result) *result = hr;
    if (FAILED(hr)) enumerator.reset();
    return enumerator;
}

// Any variant type other than a wide string, or a null string pointer, counts as not set.
// description() turns that into an empty string through value_or.
std::expected<std::wstring, std::string> string_property(IPropertyStore* store, const PROPERTYKEY& key) {
    PropVariant v;
    HRESULT hr = store->GetValue(key, &v.value);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    if (v.value.vt != VT_LPWSTR || !v.value.pwszVal) return std::unexpected(std::string("the property is not set"));
    return std::wstring(v.value.pwszVal);
}

// Maps a mix format by its tag and bits per sample. An extensible format is first reduced to its
// PCM or IEEE-float subformat. Since wBitsPerSample is the container size, a 24-bit sample in a
// 32-bit container comes out as I32.
std::expected<SampleFormat, std::string> format_of(const WAVEFORMATEX* format) {
    WORD tag = format->wFormatTag;
    WORD bits = format->wBitsPerSample;
    // 22 bytes is the size of the fields WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX. With a
    // shorter extension the tag stays WAVE_FORMAT_EXTENSIBLE and ends in the unknown-format error
    // below.
    if (tag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        if (IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) tag = WAVE_FORMAT_IEEE_FLOAT;
        else if (IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) tag = WAVE_FORMAT_PCM;
        else return std::unexpected(std::string("the device's sample format is not known"));
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (bits == 32) return SampleFormat::F32;
        if (bits == 64) return SampleFormat::F64;
    } else if (tag == WAVE_FORMAT_PCM) {
        switch (bits) {
            case 8: return SampleFormat::U8;
            case 16: return SampleFormat::I16;
            case 24: return SampleFormat::I24;
            case 32: return SampleFormat::I32;
            case 64: return SampleFormat::I64;
            default: break;
        }
    }
    return std::unexpected(std::string("the device's sample format is not known"));
}

// A shared-mode capture stream. play() starts the client and a capture thread that wakes on
// `ready_` and drains packets to the data callback. mark_release(), on another thread, fixes a
// frame target that the capture thread reports when it reaches it. The counters under
// `release_lock_` are the only state the two threads share.
class WasapiStream final : public InputStream {
public:
    // Takes ownership of `ready`, which the destructor closes. The manual-reset stop event is made
    // here; if its creation fails, stop_ is null and play() returns that error.
    WasapiStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture, ComPtr<IAudioClock> clock, HANDLE ready,
                 std::size_t frame_bytes, std::uint32_t rate, DataCallback data, ErrorCallback error)
        : client_(std::move(client)),
          capture_(std::move(capture)),
          clock_(std::move(clock)),
          ready_(ready),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          frame_bytes_(frame_bytes),
          rate_(rate),
          data_(std::move(data)),
          error_(std::move(error)) {
        // A failed frequency query leaves 0, which recorded_frames() treats as having no clock.
        if (clock_ && FAILED(clock_->GetFrequency(&frequency_))) frequency_ = 0;
    }

    // Stop is signalled before the join so the thread leaves its wait. The client is stopped only
    // after the thread has ended, so no drain runs while it stops.
    ~WasapiStream() override {
        if (stop_) SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        if (started_) client_->Stop();
        if (ready_) CloseHandle(ready_);
        if (stop_) CloseHandle(stop_);
    }

    // If the thread cannot be created, the client is already started; started_ makes the
    // destructor stop it.
    std::expected<void, std::string> play() override {
        if (!stop_) return std::unexpected(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        HRESULT hr = client_->Start();
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        started_ = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(std::string(e.what()));
        }
        return {};
    }

    // The frames recorded up to now that the capture thread has not taken yet are counted before the
    // release is reported, in two ways, the larger kept:
    // - the endpoint buffer's padding, less the packet the capture thread holds in its hands (the
    //   buffer keeps it until it is released), plus what the device still holds (its latency).
    //   Windows reports as padding of a shared capture stream only the next packet's frames (Wine
    //   all the buffer holds), so this misses the packets behind the next one on Windows;
    // - the device's clock (the frames it has recorded) less the end of the last packet taken.
    //   Believed only up to what the buffer and the device can hold (Wine's capture clock is no
    //   device position).
    // The padding is measured before the frames taken are counted, so a packet released in between
    // counts twice: the release then waits for a few frames more, never for fewer. A packet taken in
    // between moves both ends of either count alike.
    void mark_release(std::move_only_function<void()> reached) override {
        // The padding includes the packet the capture thread holds and has not yet released.
        UINT32 buffered = 0;
        if (FAILED(client_->GetCurrentPadding(&buffered))) buffered = 0;
        REFERENCE_TIME latency = 0;  // in 100 ns units
        if (FAILED(client_->GetStreamLatency(&latency)) || latency < 0) latency = 0;
        // Converts latency to frames. For example, 100000 units (10 ms) at 48000 Hz gives 100000 *
        // 48000 / 10000000 = 480 frames.
        const auto device = static_cast<std::uint64_t>(latency) * rate_ / 10'000'000u;
        UINT32 capacity = 0;
        if (FAILED(client_->GetBufferSize(&capacity))) capacity = 0;
        // All the COM queries run before release_lock_ is taken, so the capture thread's short
        // locked sections never wait on them.
        const std::optional<std::uint64_t> recorded = recorded_frames();
        {
            std::lock_guard held(release_lock_);
            // A new mark replaces any pending one, and the earlier callback is dropped without
            // being called.
            release_target_.reset();
            reached_ = nullptr;
            // Example: padding 960, 480 in hand and 480 device frames give 960. A clock 1500
            // frames past device_end_, with capacity 1056 (1500 ≤ 1056 + 480), raises this to
            // 1500.
            std::uint64_t outstanding = (buffered > in_hand_ ? buffered - in_hand_ : 0) + device;
            // The clock count is used only when it has not fallen behind the last packet's end and
            // fits in what the buffer plus the device could hold.
            if (recorded && *recorded >= device_end_ && *recorded - device_end_ <= capacity + device)
                outstanding = std::max(outstanding, *recorded - device_end_);
            // acquired_ and taken_ count the same frames once deliver() has finished, so the
            // target can be compared with taken_.
            const std::uint64_t target = acquired_ + outstanding;
            // Only a target beyond what has already been handed over, with a running capture
            // thread, is left to that thread. Otherwise the callback runs right here.
            if (target > taken_ && thread_.joinable()) {
                release_target_ = target;
                reached_ = std::move(reached);
                if (ready_) SetEvent(ready_);  // the capture thread looks at once
                return;
            }
        }
        // Runs outside release_lock_, so the callback may call into this stream without
        // deadlocking.
        reached();  // nothing outstanding, or no capture thread to read it
    }

private:
    // The frames the device has recorded since the stream started, by its clock; none without one.
    std::optional<std::uint64_t> recorded_frames() const {
        // With no second count, mark_release keeps the padding estimate.
        if (!clock_ || frequency_ == 0) return std::nullopt;
        UINT64 position = 0;
        if (FAILED(clock_->GetPosition(&position, nullptr))) return std::nullopt;
        // The position is in clock units. A 128-bit product keeps position * rate from
        // overflowing. Example: frequency 10000000, position 20000000, rate 48000 gives 96000
        // frames.
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(position) * rate_ / frequency_);
    }

    // The capture thread joins the multithreaded apartment and asks for real-time scheduling; a
    // refusal is reported but capture goes on. It drains packets whenever `ready_` fires, until
    // stop is signalled or a wait or a drain fails.
    void run() {
        join_mta();
        DWORD task_index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
        if (!task) {
            error_(StreamError{StreamErrorKind::RealTimeDenied,
                               "real-time priority was refused: " + hresult_text(HRESULT_FROM_WIN32(GetLastError()))});
        }
        HANDLE waits[2] = {stop_, ready_};
        while (true) {
            // Because `stop_` is first in the array, it wins when both events are set. A 2000 ms
            // timeout also leads to a drain, so packets are still read if an event is missed.
            DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 2000);
            if (woke == WAIT_OBJECT_0) break;
            if (woke == WAIT_FAILED) {
                error_(StreamError{StreamErrorKind::BackendSpecific, hresult_text(HRESULT_FROM_WIN32(GetLastError()))});
                break;
            }
            if (!drain_packets()) break;
        }
        if (task) AvRevertMmThreadCharacteristics(task);
    }

    // Takes every waiting packet. False after a failure that ends the stream.
    bool drain_packets() {
        while (true) {
            UINT32 packet = 0;
            HRESULT hr = capture_->GetNextPacketSize(&packet);
            if (FAILED(hr)) return fail(hr);
            // A zero size means the buffer is empty for now, and the thread goes back to waiting.
            if (packet == 0) return true;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 position = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, &position, nullptr);
            // AUDCLNT_S_BUFFER_EMPTY is a success code, so it must be tested before FAILED.
            if (hr == AUDCLNT_S_BUFFER_EMPTY) return true;
            if (FAILED(hr)) return fail(hr);
            {
                // Set before the data is handed on, so a mark_release made meanwhile takes this
                // packet off the padding that still includes it.
                std::lock_guard held(release_lock_);
                acquired_ += frames;
                in_hand_ = frames;
                device_end_ = position + frames;
            }
            // A discontinuity is reported as an overrun, yet the packet's frames are still
            // delivered.
            if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) error_(StreamError{StreamErrorKind::BufferOverrun, {}});
            std::size_t bytes = static_cast<std::size_t>(frames) * frame_bytes_;
            const std::byte* at = reinterpret_cast<const std::byte*>(data);
            // The data of a silent packet is not read. Zeros of the same length are delivered
            // instead, from a buffer reused across packets.
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                silence_.assign(bytes, std::byte{0});
                at = silence_.data();
            }
            deliver(at, frames);
            // Released only after deliver() returns, so the callback reads the buffer while it is
            // still valid.
            hr = capture_->ReleaseBuffer(frames);
            {
                std::lock_guard held(release_lock_);
                in_hand_ = 0;
            }
            if (FAILED(hr)) return fail(hr);
        }
    }

    // Hands `frames` frames to the data callback; a packet that holds the release is split there,
    // and the release reported between its two parts.
    void deliver(const std::byte* at, UINT32 frames) {
        // Example: taken_ 1000, target 1200, 480 frames gives before = 200. The first 200 frames
        // go out, the release is reported at taken_ 1200, and then the other 280 follow.
        std::uint64_t before = frames;
        {
            std::lock_guard held(release_lock_);
            // The test is strict, so a target equal to taken_ + frames sends the whole packet
            // first and reports the release after it.
            if (release_target_ && *release_target_ < taken_ + frames) before = *release_target_ - taken_;
        }
        if (before > 0) data_(std::span<const std::byte>(at, static_cast<std::size_t>(before) * frame_bytes_));
        std::move_only_function<void()> reached;
        {
            std::lock_guard held(release_lock_);
            // The callback is moved out under the lock but called after the lock is released, so
            // it can call back in.
            taken_ += before;
            if (release_target_ && taken_ >= *release_target_) {
                release_target_.reset();
                reached = std::move(reached_);
            }
        }
        if (reached) reached();
        if (before == frames) return;
        data_(std::span<const std::byte>(at + before * frame_bytes_, static_cast<std::size_t>(frames - before) * frame_bytes_));
        // The rest of the split packet counts toward taken_ after the release has been reported.
        std::lock_guard held(release_lock_);
        taken_ += frames - before;
    }

    bool fail(HRESULT hr) {
        // Only an invalidated device and a stopped audio service get their own kinds; any other
        // failure is backend-specific. Returning false ends the capture loop.
        StreamErrorKind kind = hr == AUDCLNT_E_DEVICE_INVALIDATED ? StreamErrorKind::DeviceNotAvailable
                               : hr == AUDCLNT_E_SERVICE_NOT_RUNNING ? StreamErrorKind::StreamInvalidated
                                                                     : StreamErrorKind::BackendSpecific;
        error_(StreamError{kind, hresult_text(hr)});
        return false;
    }

    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    ComPtr<IAudioClock> clock_;
    UINT64 frequency_ = 0;  // the clock's units per second
    // Auto-reset event, set by the audio engine each period and by mark_release to wake the
    // thread; owned and closed here.
    HANDLE ready_;
    // Manual reset, so once set it stays set for every later wait.
    HANDLE stop_;
    std::size_t frame_bytes_;
    std::uint32_t rate_;
    DataCallback data_;
    ErrorCallback error_;
    std::thread thread_;
    bool started_ = false;
    std::vector<std::byte> silence_;
    std::mutex release_lock_;     // over the six below
    std::uint64_t acquired_ = 0;  // frames taken from the endpoint buffer
    std::uint64_t in_hand_ = 0;   // of them, the packet taken and not yet released
    std::uint64_t device_end_ = 0;  // the device position just after the last packet taken
    std::uint64_t taken_ = 0;     // frames handed to the data callback
    // The taken_ count at which reached_ is called; empty when no release is pending.
    std::optional<std::uint64_t> release_target_;
    std::move_only_function<void()> reached_;
};

// Wraps one endpoint. Its name and description are read from the property store on each call, and
// each format or stream call activates a fresh audio client.
class WasapiDevice final : public Device {
public:
    explicit WasapiDevice(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

    // The friendly name is stored as UTF-16 and converted through from_wide.
    std::expected<std::string, std::string> name() const override {
        ComPtr<IPropertyStore> store;
        HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        auto name = string_property(store.get(), PKEY_Device_FriendlyName);
        if (!name) return std::unexpected(name.error());
        return from_wide(*name);
    }

    // The device type comes from the form factor alone. The interface type goes by the first match
    // in order: software enumerator, then line-level, S/PDIF or display form factor, then jack
    // subtype, then remote network, then bus enumerator. With no match it keeps
    // DeviceDescription's starting value.
    std::expected<DeviceDescription, std::string> description() const override {
        ComPtr<IPropertyStore> store;
        HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        PropVariant form;
        hr = store->GetValue(PKEY_AudioEndpoint_FormFactor, &form.value);
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        // The form factor must be a VT_UI4; anything else is an error rather than an unknown type.
        if (form.value.vt != VT_UI4) return std::unexpected(std::string("the endpoint has no form factor"));
        UINT factor = form.value.ulVal;
        // A missing property becomes an empty string, which matches none of the comparisons below.
        std::wstring enumerator = string_property(store.get(), kEnumeratorName).value_or(L"");
        std::wstring jack = string_property(store.get(), PKEY_AudioEndpoint_JackSubType).value_or(L"");

        DeviceDescription d;
        switch (factor) {
            case kMicrophone: d.device_type = DeviceType::Microphone; break;
            case kHeadset: d.device_type = DeviceType::Headset; break;
            case kHandset: d.device_type = DeviceType::Handset; break;
            case kSpeakers: d.device_type = DeviceType::Speaker; break;
            case kHeadphones: d.device_type = DeviceType::Headphones; break;
            default: d.device_type = DeviceType::Unknown; break;
        }
        if (_wcsicmp(enumerator.c_str(), L"SWD") == 0 || _wcsicmp(enumerator.c_str(), L"MMDEVAPI") == 0) {
            d.interface_type = InterfaceType::Virtual;
        } else if (factor == kLineLevel) {
            d.interface_type = InterfaceType::LineLevel;
        } else if (factor == kSpdif) {
            d.interface_type = InterfaceType::Spdif;
        } else if (factor == kDigitalAudioDisplayDevice) {
            // A display device whose jack is not DisplayPort is taken as HDMI, even when it has no
            // jack subtype.
            d.interface_type = _wcsicmp(jack.c_str(), kDisplayPortJack) == 0 ? InterfaceType::DisplayPort : InterfaceType::Hdmi;
        } else if (_wcsicmp(jack.c_str(), kHdmiJack) == 0) {
            d.interface_type = InterfaceType::Hdmi;
        } else if (_wcsicmp(jack.c_str(), kDisplayPortJack) == 0) {
            d.interface_type = InterfaceType::DisplayPort;
        } else if (factor == kRemoteNetworkDevice) {
            d.interface_type = InterfaceType::Network;
        } else if (_wcsicmp(enumerator.c_str(), L"USB") == 0) {
            d.interface_type = InterfaceType::Usb;
        } else if (_wcsnicmp(enumerator.c_str(), L"BTH", 3) == 0) {
            d.interface_type = InterfaceType::Bluetooth;
        } else if (_wcsicmp(enumerator.c_str(), L"HDAUDIO") == 0 || _wcsicmp(enumerator.c_str(), L"INTELAUDIO") == 0) {
            d.interface_type = InterfaceType::BuiltIn;
        }
        return d;
    }

    // Reports the shared-mode mix format. build_input_stream accepts only its channel count and
    // rate.
    std::expected<StreamConfig, std::string> default_input_config() const override {
        WAVEFORMATEX* mix = nullptr;
        auto client = shared_client(mix);
        if (!client) return std::unexpected(client.error());
        StreamConfig config;
        config.channels = mix->nChannels;
        config.sample_rate = mix->nSamplesPerSec;
        auto format = format_of(mix);
        // Freed before the format check, since format_of has already read it; both outcomes free
        // it.
        CoTaskMemFree(mix);
        if (!format) return std::unexpected(format.error());
        config.format = *format;
        return config;
    }

    // The client is initialized with the mix format itself, so the frame size and the rate passed
    // to the stream come from the mix.
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                                 ErrorCallback error) override {
        WAVEFORMATEX* mix = nullptr;
        auto opened = shared_client(mix);
        if (!opened) return std::unexpected(opened.error());
        ComPtr<IAudioClient> client = std::move(*opened);
        // On a mismatch the mix format is freed here, because the early return skips the later
        // free.
        if (mix->nChannels != config.channels || mix->nSamplesPerSec != config.sample_rate) {
            CoTaskMemFree(mix);
            return std::unexpected(std::string("the requested configuration differs from the device's shared format"));
        }
        std::size_t frame_bytes = mix->nBlockAlign;
        const std::uint32_t rate = mix->nSamplesPerSec;
        // Shared mode with the default buffer duration, woken by an event per period.
        HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, mix, nullptr);
        // Freed right after Initialize, which has already read it.
        CoTaskMemFree(mix);
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        // Auto-reset event, whose handle passes to the stream. Each early return below closes it
        // itself.
        HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ready) return std::unexpected(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        hr = client->SetEventHandle(ready);
        if (FAILED(hr)) {
            CloseHandle(ready);
            return std::unexpected(hresult_text(hr));
        }
        ComPtr<IAudioCaptureClient> capture;
        hr = client->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
        if (FAILED(hr)) {
            CloseHandle(ready);
            return std::unexpected(hresult_text(hr));
        }
        ComPtr<IAudioClock> clock;  // without one the release counts on the padding alone
        // A missing clock is not an error; recorded_frames() then returns nothing.
        if (FAILED(client->GetService(__uuidof(IAudioClock), clock.put_void()))) clock.reset();
        return make_wasapi_stream(std::move(client), std::move(capture), std::move(clock), ready, frame_bytes, rate,
                                  std::move(data), std::move(error));
    }

    // The endpoint's volume through Core Audio, found again by its identifier.
    std::optional<SystemLevel> endpoint_level() const override {
        // The identifier is copied into a wstring, and the COM string is freed at once.
        LPWSTR id = nullptr;
        if (FAILED(device_->GetId(&id)) || !id) return std::nullopt;
        std::wstring endpoint_id(id);
        CoTaskMemFree(id);
        // Joins the multithreaded apartment on the calling thread before creating COM objects.
        join_mta();
        auto enumerator = make_enumerator();
        if (!enumerator) return std::nullopt;
        ComPtr<IMMDevice> device;
        if (FAILED(enumerator->GetDevice(endpoint_id.c_str(), device.put()))) return std::nullopt;
        ComPtr<IAudioEndpointVolume> volume;
        if (FAILED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.put_void()))) return std::nullopt;
        BOOL muted = FALSE;
        if (FAILED(volume->GetMute(&muted))) return std::nullopt;
        float level = 0.0f;
        if (FAILED(volume->GetMasterVolumeLevelScalar(&level))) return std::nullopt;
        // The scalar is already in the range 0 to 1, and BOOL is turned into bool.
        return SystemLevel{level, muted != FALSE};
    }

private:
    // The device's audio client and its shared-mode mix format in `mix`, which the caller frees with
    // CoTaskMemFree.
    std::expected<ComPtr<IAudioClient>, std::string> shared_client(WAVEFORMATEX*& mix) const {
        ComPtr<IAudioClient> client;
        HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        hr = client->GetMixFormat(&mix);
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        return client;
    }

    ComPtr<IMMDevice> device_;
};

class WasapiHost final : public Host {
public:
    // Lists only active capture endpoints. An item that cannot be fetched is skipped silently, so
    // the list can be shorter than the count.
    std::expected<std::vector<DevicePtr>, std::string> input_devices() override {
        join_mta();
        HRESULT hr = S_OK;
        auto enumerator = make_enumerator(&hr);
        if (!enumerator) return std::unexpected(hresult_text(hr));
        ComPtr<IMMDeviceCollection> collection;
        hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put());
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        UINT count = 0;
        hr = collection->GetCount(&count);
        if (FAILED(hr)) return std::unexpected(hresult_text(hr));
        std::vector<DevicePtr> devices;
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            if (SUCCEEDED(collection->Item(i, device.put()))) devices.push_back(std::make_shared<WasapiDevice>(std::move(device)));
        }
        return devices;
    }

    // Returns the console-role default capture endpoint, or null on any failure, with no error
    // text kept.
    DevicePtr default_input_device() override {
        join_mta();
        auto enumerator = make_enumerator();
        if (!enumerator) return nullptr;
        ComPtr<IMMDevice> device;
        if (FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()))) return nullptr;
        return std::make_shared<WasapiDevice>(std::move(device));
    }
};

}  // namespace

// Builds the stream as an InputStream; ownership of `ready` passes with it, and the stream closes
// it.
std::unique_ptr<InputStream> make_wasapi_stream(win::ComPtr<IAudioClient> client, win::ComPtr<IAudioCaptureClient> capture,
                                                win::ComPtr<IAudioClock> clock, HANDLE ready, std::size_t frame_bytes,
                                                std::uint32_t rate, DataCallback data, ErrorCallback error) {
    return std::make_unique<WasapiStream>(std::move(client), std::move(capture), std::move(clock), ready, frame_bytes, rate,
                                          std::move(data), std::move(error));
}

// One host per process, made on the first call; the initialization of a function-local static is
// thread-safe.
Host& default_host() {
    static WasapiHost host;
    return host;
}

}  // namespace murel::audio
