// Device-change watch over Core Audio endpoint notifications.
#include "audio/com_win32.h"
#include "audio/endpoints.h"
#include "common/log.h"
#include "common/thread.h"

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <thread>

namespace murel::audio {

namespace {

using win::ComPtr;
using win::hresult_text;

constexpr std::string_view kTarget = "murel_audio::endpoints";

// The notification sink: every method only sends on the watcher's channel and returns success.
class DeviceNotifier final : public IMMNotificationClient {
public:
    // The notifier owns the only sender; each send's result is discarded, so a closed channel
    // never turns into a COM error.
    explicit DeviceNotifier(Sender<DeviceEvent> sender) : sender_(std::move(sender)) {}

    // The count starts at one for the creator and the last Release deletes the object, so it must
    // be created with new.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Answers only IUnknown and IMMNotificationClient, adding a reference for the caller as COM
    // requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IMMNotificationClient))) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override {
        notify();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override {
        notify();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override {
        notify();
        return S_OK;
    }
    // A new default output alone does not count; any capture role does.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) override {
        if (flow == eCapture) notify();
        return S_OK;
    }
    // Property changes never count.
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    void notify() { (void)sender_.send(DeviceEvent{}); }

    std::atomic<ULONG> refs_{1};
    Sender<DeviceEvent> sender_;
};

void device_watcher(Sender<DeviceEvent> sender, Receiver<DeviceEvent> events, DevicesCallback callback) {
    win::join_mta();
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  enumerator.put_void());
    if (FAILED(hr)) {
        log::warn(kTarget, "audio device changes cannot be watched");
        return;
    }
    // This is the reference created here; if registration fails, releasing it deletes the notifier
    // and its sender.
    auto* notifier = new DeviceNotifier(std::move(sender));
    hr = enumerator->RegisterEndpointNotificationCallback(notifier);
    if (FAILED(hr)) {
        log::warn(kTarget, "audio device changes cannot be watched: {}", hresult_text(hr));
        notifier->Release();
        return;
    }
    // Blocks on the receiver, which stays open as long as the registered notifier holds its
    // sender.
    debounce_events(events, callback);
    // In practice never reached: the registered notifier holds the only sender for the process's life.
    notifier->Release();
}

}  // namespace

void watch_devices(DevicesCallback callback) {
    // The channel is made before the thread starts, so the sender and receiver move together into
    // the thread's captures.
    auto [sender, receiver] = make_channel<DeviceEvent>();
    try {
        // Detached, the thread owns the sender, receiver and callback and outlives this call; a
        // failure to start it surfaces as std::system_error.
        std::thread watcher([sender = std::move(sender), receiver = std::move(receiver), callback = std::move(callback)]() mutable {
            set_current_thread_name("murel-audio-devices");
            device_watcher(std::move(sender), std::move(receiver), std::move(callback));
        });
        watcher.detach();
    } catch (const std::system_error&) {
        // Device changes are then not watched.
    }
}

}  // namespace murel::audio
