#include "side_devices.h"

#include <mutex>
#include <utility>

#include "HidDeviceControl.h"
#include "HingeSensorObj.h"
#include "wfc_reg_monitor.h"

namespace {

struct Slots {
  std::mutex mu;
  std::mutex hinge_making;  // held while a hinge sensor is built
  std::shared_ptr<CHidDevCtr> hid;
  std::shared_ptr<CHingeSensorObj> hinge;
  std::shared_ptr<wfc_reg_monitor> camera;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

void MakeCameraMonitor() {
  auto monitor = std::make_shared<wfc_reg_monitor>();
  std::shared_ptr<wfc_reg_monitor> earlier;
  {
    std::lock_guard lk(slots().mu);
    earlier = std::exchange(slots().camera, std::move(monitor));
  }
  // The earlier monitor stops here, outside the lock.
}

bool MakeHidController() {
  auto controller = std::make_shared<CHidDevCtr>();
  if (!controller->Init()) return false;
  std::shared_ptr<CHidDevCtr> earlier;
  std::lock_guard lk(slots().mu);
  earlier = std::exchange(slots().hid, std::move(controller));
  return true;
}

std::shared_ptr<CHingeSensorObj> MakeHingeSensor() {
  {
    std::lock_guard lk(slots().mu);
    if (slots().hinge) return slots().hinge;
  }
  // Concurrent first callers wait for one construction rather than each
  // starting a sensor of its own; the slot lock stays free meanwhile (the
  // search reads the machine), so the other slots answer as usual.
  std::lock_guard making(slots().hinge_making);
  {
    std::lock_guard lk(slots().mu);
    if (slots().hinge) return slots().hinge;
  }
  auto sensor = std::make_shared<CHingeSensorObj>();
  std::lock_guard lk(slots().mu);
  slots().hinge = sensor;
  return sensor;
}

void ReleaseHingeSensor() {
  std::shared_ptr<CHingeSensorObj> released;
  std::lock_guard lk(slots().mu);
  released.swap(slots().hinge);
}

void ReleaseSideDevices() {
  std::shared_ptr<CHidDevCtr> hid;
  std::shared_ptr<CHingeSensorObj> hinge;
  std::shared_ptr<wfc_reg_monitor> camera;
  std::lock_guard lk(slots().mu);
  hid.swap(slots().hid);
  hinge.swap(slots().hinge);
  camera.swap(slots().camera);
}

std::shared_ptr<CHidDevCtr> GetHidController() {
  std::lock_guard lk(slots().mu);
  return slots().hid;
}
std::shared_ptr<CHingeSensorObj> GetHingeSensor() {
  std::lock_guard lk(slots().mu);
  return slots().hinge;
}
std::shared_ptr<wfc_reg_monitor> GetCameraMonitor() {
  std::lock_guard lk(slots().mu);
  return slots().camera;
}
