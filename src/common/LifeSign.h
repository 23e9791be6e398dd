#pragma once
// A process that another one watches (a batch's worker) shows it is alive from
// wherever it waits, at most once a second; nothing happens until a sign is set.
namespace tarvelo {

// sign: what shows life; nullptr: nothing.
void SetLifeSign(void (*sign)());
// Called from every wait that may last: the sign, when a second has passed since the last.
void ShowLife();

}  // namespace tarvelo
