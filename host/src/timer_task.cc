/*
 * Keeps the name a timer task is constructed with and defines its destructor.
 */
#include "fmhost/timer_task.h"

TimerTask::TimerTask(const std::string& name) : m_strName(name) {}

TimerTask::~TimerTask() = default;
