#pragma once
/// @file
/// TUsbDevice: the base of every sensor object. Holds a device path, opens it, and hands every buffer
/// read from the device to DataReceived on the thread that owns the object.
///
/// Construction and destruction go through TComponent::Create/Free, so that InitFields runs once after
/// the whole object exists and Close then DoneFields run while it still exists (the overrides of the
/// most-derived class are reached in both).

#include <cstdint>
#include <memory>
#include <string>

#include "qvsensor/platform/Component.h"

namespace qv {

/// A block of bytes read from a device. The receiver owns it.
using TDataBlock = std::unique_ptr<uint8_t[]>;

class TUsbDevice : public TComponent {
public:
    TUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath);

    /// A buffer of Size bytes (at least 1) read from the device; the receiver owns it. Main thread.
    /// The base only releases it.
    virtual void DataReceived(TDataBlock Buffer, int32_t Size);
    /// Sets the defaults and creates what the object owns. Overrides call the inherited one first.
    virtual void InitFields();
    /// Frees what InitFields created. Overrides free their own objects, then call the inherited one.
    virtual void DoneFields();
    /// Opens the device path. True when the device is open afterwards because of this call.
    virtual bool Open();
    /// Stops the reader and closes the device. The object may be opened again.
    virtual void Close();

    bool Opened() const { return hDev != -1; }

    uint32_t Error() const { return fLastError; }
    uint32_t LastError() const { return fLastError; }
    bool PollReads() const { return fPollReads; }
    void PollReads(bool value) { fPollReads = value; }
    const std::string& DevicePath() const { return fDevicePath; }
    bool SynchronizeThread() const { return fSynchronizeThread; }
    void SynchronizeThread(bool value) { fSynchronizeThread = value; }

protected:
    void AfterConstruction() override;
    void BeforeDestruction() override;

    std::string fDevicePath;
    uint32_t fLastError = 0;
    bool fOverlapped = true;
    bool fSynchronizeThread = true;
    int hDev = -1;  ///< the device connection; -1 when closed
    bool fPollReads = true;
    uint32_t fBufferSize = 10240;
    std::string fThreadName;
    bool fStartThreadAfterOpen = true;
};

}  // namespace qv
