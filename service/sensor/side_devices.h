// The service's process-wide owners of its side devices: the camera
// microphone-selection monitor, the embedded controller's HID link and the
// hinge sensor. Each slot is empty at start; callers hold the shared
// pointer they get for as long as they use the object.
#pragma once
#include <memory>

class CHidDevCtr;
class CHingeSensorObj;
class wfc_reg_monitor;

// Makes the camera monitor, replacing (and releasing) an earlier one.
void MakeCameraMonitor();
// Makes the controller and initialises it; keeps it only when Init
// succeeds. True when one is kept.
bool MakeHidController();
// Makes the hinge sensor when the slot is empty.
std::shared_ptr<CHingeSensorObj> MakeHingeSensor();
void ReleaseHingeSensor();
// Empties all three slots (the objects end when their last user lets go).
void ReleaseSideDevices();

std::shared_ptr<CHidDevCtr> GetHidController();
std::shared_ptr<CHingeSensorObj> GetHingeSensor();
std::shared_ptr<wfc_reg_monitor> GetCameraMonitor();
