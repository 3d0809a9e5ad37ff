// The entity-component-system layer in one include.
#pragma once

#include "platform/ecs/commands.hpp"
#include "platform/ecs/messages.hpp"
#include "platform/ecs/query.hpp"
#include "platform/ecs/schedule.hpp"
#include "platform/ecs/system.hpp"
#include "platform/ecs/world.hpp"
