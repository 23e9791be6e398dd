#include "common/StartSettings.h"

#include "common/ColorScheme.h"
#include "common/CookieFile.h"
#include "common/DeviceScale.h"
#include "common/JpegQuality.h"
#include "common/PictureFormat.h"
#include "common/ProxySettings.h"
#include "common/RequestHeaders.h"
#include "common/ScriptsSetting.h"
#include "common/StartViewport.h"
#include "common/UserAgent.h"

namespace tarvelo {

std::string ReadStartSettings() {
    for (const auto read : {ReadStartViewport, ReadOutputFormat, ReadJpegQuality, ReadDeviceScale, ReadColorScheme,
                            ReadCookies, ReadRequestHeaders, ReadUserAgent, ReadProxies, ReadPageScripts})
        if (std::string wrong = read(); !wrong.empty())
            return wrong;
    return {};
}

}  // namespace tarvelo
