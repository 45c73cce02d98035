// The names of the program's own files in its working directory, which the platform's places look
// for and the frontend opens.
#pragma once

constexpr const char* ConfigFileName = "virlop.cfg";
constexpr const char* FontFileName = "vrl.dat";
